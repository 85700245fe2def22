// Ending a run and the bookkeeping of lost result files. Every case runs in a child process, so
// the failure remembered by one case never leaks into another.
#include "geometry/ExitStatus.h"

#include <gtest/gtest.h>

#include <string>

#include <fstream>
#include <iostream>

#include "geometry/OutputFile.h"

namespace {

using Quarvel::ExitStatus;

// The conversion to unsigned char is modulo 256, as for the code a parent process sees: -7 gives
// 249 and -1 gives 255.
int code(ExitStatus status) { return static_cast<unsigned char>(static_cast<int>(status)); }

// The expected code is a literal rather than computed from the status, so renumbering an
// enumerator makes its case fail.
struct EndRunCase {
  const char* name;
  ExitStatus status;
  int expectedCode;
};

// A negative status reaches the parent as its low 8 bits.
const EndRunCase kEndRunCases[] = {
    {"Success", ExitStatus::Success, 0},
    {"BadArguments", ExitStatus::BadArguments, 2},
    {"OutputFailed", ExitStatus::OutputFailed, 1},
    {"DegenerateTet", ExitStatus::DegenerateTet, 249},
    {"TripleConformFailed", ExitStatus::TripleConformFailed, 255},
    {"DuplicateTet", ExitStatus::DuplicateTet, 9},
};

class EndRunStatusDeathTest : public ::testing::TestWithParam<EndRunCase> {};

TEST_P(EndRunStatusDeathTest, EndRunPrintsTheMessageAndExitsWithTheStatus) {
  const EndRunCase& c = GetParam();
  // The message is passed without a line end, and the pattern demands exactly one after it, so
  // endRun must add it and print nothing else.
  EXPECT_EXIT(Quarvel::endRun(c.status, std::cerr, "fatal: the message"), ::testing::ExitedWithCode(c.expectedCode),
              "^fatal: the message\n$");
  EXPECT_EQ(code(c.status), c.expectedCode);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndRunStatusDeathTest, ::testing::ValuesIn(kEndRunCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ExitStatusDeathTest, MessageOnStandardOutputIsFlushedBeforeExit) {
  // A death test matches only standard error, so the child points std::cout at that buffer first.
  // The unfinished line must come out ahead of the message, and Usage ends with code 0.
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        std::cout << "partial line";
        Quarvel::endRun(ExitStatus::Usage, std::cout, "usage: x");
      },
      ::testing::ExitedWithCode(0), "^partial lineusage: x\n$");
}

TEST(ExitStatusDeathTest, EmptyMessagePrintsNothing) {
  // With an empty message even the line end is left out, while the status still sets the exit
  // code.
  EXPECT_EXIT(Quarvel::endRun(ExitStatus::DuplicateTet, std::cerr, ""), ::testing::ExitedWithCode(9), "^$");
}

TEST(OutputFileDeathTest, CompleteFileKeepsSuccess) {
  const std::string name = ::testing::TempDir() + "output_file_ok.txt";
  // The parent sees only the exit code and standard error of the child, so a false result from
  // closeOutputFile or a remembered failure is turned into BadArguments, code 2, which fails the
  // expected 0.
  EXPECT_EXIT(
      {
        std::ofstream file(name);
        file << "content\n";
        const bool written = Quarvel::closeOutputFile(file, name);
        Quarvel::endRun(written && !Quarvel::outputFailed() ? Quarvel::finalExitStatus() : ExitStatus::BadArguments);
      },
      ::testing::ExitedWithCode(0), "^$");
  // Back in the parent, the file is the only other trace of the child. The child ends while its
  // stream is still in scope, so the line is here because closeOutputFile wrote it out.
  std::ifstream back(name);
  std::string line;
  std::getline(back, line);
  EXPECT_EQ(line, "content");
}

struct LostFileCase {
  const char* name;
  const char* path;
};

// A folder that does not exist fails at the open; /dev/full accepts the open and fails the write.
const LostFileCase kLostFileCases[] = {
    {"MissingFolder", "/nonexistent-folder-for-quarvel/out.txt"},
    {"DeviceFull", "/dev/full"},
};

class LostOutputFileDeathTest : public ::testing::TestWithParam<LostFileCase> {};

// The loop offers 10000 lines of 43 bytes, 430000 in all, far more than a stream buffer holds, so
// on the full device writes already fail before the close. closeOutputFile has to notice that
// earlier error too. If it returned true, the child would end with Success and the test would
// fail.
TEST_P(LostOutputFileDeathTest, LostFileIsReportedAndMakesTheRunFail) {
  const std::string path = GetParam().path;
  EXPECT_EXIT(
      {
        std::ofstream file(path);
        for (int i = 0; i < 10000; ++i) file << "a line of content that must reach the disk\n";
        const bool written = Quarvel::closeOutputFile(file, path);
        Quarvel::endRun(written ? ExitStatus::Success : Quarvel::finalExitStatus());
      },
      ::testing::ExitedWithCode(1), "^Failed to write file '" + path + "'\\.\n$");
}

INSTANTIATE_TEST_SUITE_P(Cases, LostOutputFileDeathTest, ::testing::ValuesIn(kLostFileCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Here the failure is only recorded, with no file involved: finalExitStatus must still turn it
// into code 1, and standard error must stay empty.
TEST(OutputFileDeathTest, MarkedFailureMakesTheRunFailWithoutAMessage) {
  EXPECT_EXIT(
      {
        Quarvel::markOutputFailure();
        Quarvel::endRun(Quarvel::finalExitStatus());
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
