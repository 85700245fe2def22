// The commit of mesh files: the TetGen pair renamed as one under signals (every state left is
// the old pair or the new one), the .node newer than its .ele, temporary names that carry the
// process id, and the removal of the temporaries that killed processes left.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "output/FileWriter.h"
#include "output/FileWriterDetail.h"
#include "output/MeshFile.h"
#include "tests/support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;

// n^3 unit cubes of six tets each: large enough that each file takes a while to write.
IndexedTetMesh cubeGrid(int n) {
  IndexedTetMesh mesh;
  const auto index = [n](int i, int j, int k) { return static_cast<int32_t>(i + (n + 1) * (j + (n + 1) * k)); };
  for (int k = 0; k <= n; ++k)
    for (int j = 0; j <= n; ++j)
      for (int i = 0; i <= n; ++i) mesh.points.push_back(Vector3(i, j, k));
  const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        for (const auto& order : orders) {
          int at[3] = {i, j, k};
          std::array<int32_t, 4> tet;
          tet[0] = index(at[0], at[1], at[2]);
          for (int step = 0; step < 3; ++step) {
            ++at[order[step]];
            tet[step + 1] = index(at[0], at[1], at[2]);
          }
          mesh.tets.push_back(tet);
          mesh.labels.push_back(0);
        }
  return mesh;
}

// One version of the pair: its label value and its offset tell its files apart.
Quarvel::MeshFileContent version(const IndexedTetMesh& mesh, int64_t label) {
  Quarvel::MeshFileContent content;
  content.mesh = &mesh;
  content.labelValues = {label};
  content.transform.offset = Vector3(static_cast<double>(label), 0.0, 0.0);
  return content;
}

struct PairState {
  std::string node;
  std::string ele;
  bool operator==(const PairState& other) const { return node == other.node && ele == other.ele; }
};

PairState readPair(const fs::path& folder) {
  return {testsupport::readFile(folder / "mesh.node"), testsupport::readFile(folder / "mesh.ele")};
}

// A child process writes the new pair over the old one; SIGINT comes at a random point after the
// renames begin (up to half a millisecond later), or, with raiseBetween, from inside the process
// between the two renames. Returns the child's wait status.
int interruptedCommit(const fs::path& folder, const IndexedTetMesh& mesh, unsigned delayMicroseconds,
                      bool raiseBetween) {
  int channel[2];
  if (pipe(channel) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    Quarvel::removeTemporaryFilesOnInterrupt();
    Quarvel::detail::setBeforeRenameHook([&](int renamed) {
      if (renamed == 0) {
        const char go = 'g';
        if (write(channel[1], &go, 1) != 1) _exit(3);
      }
      if (raiseBetween && renamed == 1) raise(SIGINT);
    });
    const std::string problem = Quarvel::writeMeshFile((folder / "mesh.node").string(), Quarvel::MeshFormat::TetGen,
                                                       version(mesh, 2));
    _exit(problem.empty() ? 0 : 2);
  }
  close(channel[1]);
  char go = 0;
  const bool started = read(channel[0], &go, 1) == 1;
  close(channel[0]);
  if (started && !raiseBetween) {
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds));
    kill(child, SIGINT);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST(FileCommitTest, SignalAroundTheRenamesLeavesTheOldPairOrTheNewOne) {
  const IndexedTetMesh mesh = cubeGrid(12);
  TemporaryFolder reference;
  ASSERT_EQ(Quarvel::writeMeshFile((reference.path / "mesh.node").string(), Quarvel::MeshFormat::TetGen,
                                   version(mesh, 1)),
            "");
  const PairState oldPair = readPair(reference.path);
  ASSERT_EQ(Quarvel::writeMeshFile((reference.path / "mesh.node").string(), Quarvel::MeshFormat::TetGen,
                                   version(mesh, 2)),
            "");
  const PairState newPair = readPair(reference.path);
  ASSERT_FALSE(oldPair.node == newPair.node);
  ASSERT_FALSE(oldPair.ele == newPair.ele);

  std::mt19937 random(23);
  std::uniform_int_distribution<unsigned> delay(0, 500);
  for (int trial = 0; trial <= 20; ++trial) {
    // The last trial raises the signal between the two renames, where it once split the pair.
    const bool between = trial == 20;
    SCOPED_TRACE(between ? std::string("signal between the renames") : "trial " + std::to_string(trial));
    TemporaryFolder folder;
    ASSERT_EQ(Quarvel::writeMeshFile((folder.path / "mesh.node").string(), Quarvel::MeshFormat::TetGen,
                                     version(mesh, 1)),
              "");
    const int status = interruptedCommit(folder.path, mesh, delay(random), between);
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "status " << status;
    if (between) EXPECT_TRUE(WIFSIGNALED(status)) << "the held signal still ends the process";
    const PairState left = readPair(folder.path);
    EXPECT_TRUE(left == oldPair || left == newPair) << "a mismatched pair: .node is "
                                                    << (left.node == oldPair.node ? "old" : "new") << ", .ele is "
                                                    << (left.ele == oldPair.ele ? "old" : "new");
    EXPECT_EQ(TemporaryFolder::entries(folder.path), (std::vector<std::string>{"mesh.ele", "mesh.node"}));
  }
}

TEST(FileCommitTest, NodeFileIsNewerThanItsEle) {
  const IndexedTetMesh mesh = cubeGrid(2);
  TemporaryFolder folder;
  ASSERT_EQ(Quarvel::writeMeshFile((folder.path / "mesh.node").string(), Quarvel::MeshFormat::TetGen, version(mesh, 1)),
            "");
  struct stat node, ele;
  ASSERT_EQ(stat((folder.path / "mesh.node").c_str(), &node), 0);
  ASSERT_EQ(stat((folder.path / "mesh.ele").c_str(), &ele), 0);
  const auto nanoseconds = [](const timespec& t) { return static_cast<long double>(t.tv_sec) * 1e9L + t.tv_nsec; };
  EXPECT_GT(nanoseconds(node.st_mtim), nanoseconds(ele.st_mtim));
}

TEST(FileCommitTest, TemporaryNameCarriesTheProcessId) {
  TemporaryFolder folder;
  Quarvel::FileWriter writer((folder.path / "a.vtu").string());
  ASSERT_TRUE(writer.ok()) << writer.error();
  const std::string name = fs::path(writer.temporaryPath()).filename();
  const std::string prefix = ".a.vtu.tmp-" + std::to_string(getpid()) + "-";
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
}

// Leftovers of a process that is gone are removed; those of live processes, of other names and of
// the older naming without an id stay.
TEST(FileCommitTest, StaleTemporariesOfDeadProcessesAreRemoved) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  TemporaryFolder folder;
  const std::string dead = std::to_string(gone);
  const std::string alive = std::to_string(getppid());
  const std::vector<std::string> made = {".m.vtu.tmp-" + dead + "-a1b2c3", ".m.vtu.tmp-" + alive + "-d4e5f6",
                                         ".m.vtu.tmp-" + std::to_string(getpid()) + "-g7h8i9",
                                         ".other.vtu.tmp-" + dead + "-j0k1l2", ".m.vtu.tmp-XYZ123", "m.vtu"};
  for (const std::string& name : made) std::ofstream(folder.path / name) << "x";
  EXPECT_EQ(Quarvel::removeStaleTemporaryFiles((folder.path / "m.vtu").string()), 1);
  std::vector<std::string> expected(made.begin() + 1, made.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(TemporaryFolder::entries(folder.path), expected);
}

}  // namespace
