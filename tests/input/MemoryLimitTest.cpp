// The memory limit of a run: cgroup limits read from a cgroup tree laid out in a temporary folder
// (v2, v2 beside v1 as "unified", v1), each cgroup's parents included; the address-space limit of
// a child process; and a real cgroup where the machine delegates one to the tests.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "input/MemoryLimit.h"
#include "tests/support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(MemoryLimitTest, CgroupLimitIsTheSmallestAlongTheCgroupsPath) {
  struct Case {
    const char* name;
    const char* groups;  // /proc/self/cgroup
    std::vector<std::pair<const char*, const char*>> files;
    double expected;
  };
  const Case cases[] = {
      {"v2, limit on the parent", "0::/jobs/run\n",
       {{"jobs/run/memory.max", "max\n"}, {"jobs/memory.max", "1073741824\n"}}, 1073741824.0},
      {"v2, the tighter of the two", "0::/jobs/run\n",
       {{"jobs/run/memory.max", "536870912\n"}, {"jobs/memory.max", "1073741824\n"}}, 536870912.0},
      {"v2 beside v1", "4:memory:/\n0::/batch\n", {{"unified/batch/memory.max", "300000000\n"}}, 300000000.0},
      {"v1, no limit below a limit", "9:cpu:/\n4:memory:/slurm/job\n",
       {{"memory/slurm/job/memory.limit_in_bytes", "9223372036854771712\n"},
        {"memory/slurm/memory.limit_in_bytes", "2000000000\n"}},
       2000000000.0},
      {"v1 with joined controllers", "4:cpu,memory:/a\n", {{"memory/a/memory.limit_in_bytes", "123456789\n"}},
       123456789.0},
      {"no limit anywhere", "0::/free\n", {{"free/memory.max", "max\n"}}, HUGE_VAL},
      {"no cgroup file", "", {}, HUGE_VAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TemporaryFolder folder;
    if (*c.groups != 0) writeFile(folder.path / "proc" / "self" / "cgroup", c.groups);
    for (const auto& [file, text] : c.files) writeFile(folder.path / "cgroup" / file, text);
    EXPECT_EQ(Quarvel::cgroupMemoryLimit((folder.path / "proc").string(), (folder.path / "cgroup").string()),
              c.expected);
  }
}

// Under RLIMIT_AS the limit is what is left of it, and says where it comes from.
TEST(MemoryLimitTest, AddressSpaceLimitOfTheProcessIsHonoured) {
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{rlim_t{3} << 30, rlim_t{3} << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    const Quarvel::MemoryLimit found = Quarvel::memoryLimit();
    const bool named = found.source.find("RLIMIT_AS") != std::string::npos;
    _exit(named && found.bytes > 0.0 && found.bytes < 3.0 * (1 << 30) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(Quarvel::memoryText(1536.0 * 1024 * 1024), "1536 MiB");
  EXPECT_EQ(Quarvel::memoryText(24.0 * 1024 * 1024 * 1024), "24.0 GiB");
}

// A real cgroup v2 limit, where the machine gives the tests a cgroup of their own to make child
// groups in (QUARVEL_TEST_CGROUP, a writable cgroup v2 folder); elsewhere skipped.
TEST(MemoryLimitTest, RealCgroupLimitIsHonoured) {
  const char* delegated = std::getenv("QUARVEL_TEST_CGROUP");
  if (delegated == nullptr || access(delegated, W_OK) != 0) {
    GTEST_SKIP() << "no delegated cgroup v2 folder (set QUARVEL_TEST_CGROUP to one) to set a memory limit in";
  }
  const fs::path group = fs::path(delegated) / ("quarvel-test-" + std::to_string(getpid()));
  std::error_code error;
  fs::create_directory(group, error);
  ASSERT_FALSE(error) << error.message();
  { std::ofstream(group / "memory.max") << "400000000\n"; }
  const pid_t child = fork();
  if (child == 0) {
    { std::ofstream(group / "cgroup.procs") << getpid() << "\n"; }
    const Quarvel::MemoryLimit found = Quarvel::memoryLimit();
    _exit(found.bytes <= 400000000.0 && found.source.find("cgroup") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  fs::remove(group, error);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
