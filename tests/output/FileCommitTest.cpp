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
#include "tests/improve/ImproveFixtures.h"
#include "tests/support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;

// n^3 unit cubes of six tets each: large enough that each file takes a while to write.
IndexedTetMesh cubeGrid(int n) {
  return ImproveFixtures::kuhnGrid(n, [](const Vector3&) { return 0; });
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

// When SIGINT comes: a random time after the renames begin, a random time after the child starts
// (while it writes its temporaries, or later), or from inside the child between the two renames.
enum class Moment { AfterRenamesBegin, AfterStart, BetweenRenames };

// A child process writes the new pair over the old one and is sent SIGINT delayMicroseconds after
// the moment; returns its wait status.
int interruptedCommit(const fs::path& folder, const IndexedTetMesh& mesh, unsigned delayMicroseconds, Moment moment) {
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
      if (moment == Moment::BetweenRenames && renamed == 1) raise(SIGINT);
    });
    const std::string problem = Quarvel::writeMeshFile((folder / "mesh.node").string(), Quarvel::MeshFormat::TetGen,
                                                       version(mesh, 2));
    _exit(problem.empty() ? 0 : 2);
  }
  close(channel[1]);
  if (moment == Moment::AfterStart) {
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds));
    kill(child, SIGINT);
  } else {
    char go = 0;
    const bool started = read(channel[0], &go, 1) == 1;
    if (started && moment == Moment::AfterRenamesBegin) {
      std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds));
      kill(child, SIGINT);
    }
  }
  close(channel[0]);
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
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Quarvel::writeMeshFile((reference.path / "mesh.node").string(), Quarvel::MeshFormat::TetGen,
                                   version(mesh, 2)),
            "");
  const auto writeMicroseconds = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
  const PairState newPair = readPair(reference.path);
  ASSERT_FALSE(oldPair.node == newPair.node);
  ASSERT_FALSE(oldPair.ele == newPair.ele);

  std::mt19937 random(23);
  std::uniform_int_distribution<unsigned> afterRenames(0, 500);
  // A child starts slower than a write in this process: up to twice the write's time.
  std::uniform_int_distribution<unsigned> afterStart(0, static_cast<unsigned>(2 * writeMicroseconds + 500));
  for (int trial = 0; trial <= 20; ++trial) {
    // Ten trials after the renames begin, ten from the start, and the last between the renames,
    // where the signal once split the pair.
    const Moment moment = trial == 20 ? Moment::BetweenRenames : trial % 2 == 0 ? Moment::AfterRenamesBegin : Moment::AfterStart;
    const unsigned delay = moment == Moment::AfterStart ? afterStart(random) : afterRenames(random);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(delay) + " microseconds");
    TemporaryFolder folder;
    ASSERT_EQ(Quarvel::writeMeshFile((folder.path / "mesh.node").string(), Quarvel::MeshFormat::TetGen,
                                     version(mesh, 1)),
              "");
    const int status = interruptedCommit(folder.path, mesh, delay, moment);
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "status " << status;
    if (moment == Moment::BetweenRenames) {
      EXPECT_TRUE(WIFSIGNALED(status)) << "the held signal still ends the process";
    }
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
  const pid_t gone = testsupport::endedProcessId();
  ASSERT_GT(gone, 0);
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
