// The command line: the usage line, atoi-style reading, the argument and output-folder rejections,
// the echo, and the built program end to end.
#include "driver/CommandLine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "driver/CommandLineDetail.h"
#include "driver/Driver.h"
#include "driver/ExperimentSettings.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using testsupport::TemporaryFolder;

// An argument vector that stays valid while the object lives.
struct Arguments {
  // The strings own the characters that the pointers refer to. A copy of this object would still
  // point into the original's strings, and changing a word later could leave its pointer dangling.
  std::vector<std::string> words;
  std::vector<char*> pointers;

  explicit Arguments(std::vector<std::string> list) : words(std::move(list)) {
    for (std::string& word : words) pointers.push_back(word.data());
    // By convention argv ends with a null pointer. count() leaves it out: six words give a count
    // of 6 and seven pointers.
    pointers.push_back(nullptr);
  }
  int count() const { return static_cast<int>(words.size()); }
  char** vector() { return pointers.data(); }
};

// Rejected values exit with this status, whereas the usage line exits with 0, so a script can tell
// the two apart.
constexpr int kBadArguments = 2;

// The words include the program name, so a case with four arguments has five words.
struct UsageCase {
  const char* name;
  std::vector<std::string> words;
};

// The last case has four unusable values and still expects the usage line, which shows that the
// number of arguments is checked before their content.
const UsageCase kUsageCases[] = {
    {"NoArguments", {"quarvel"}},
    {"OneArgument", {"quarvel", "64"}},
    {"FourArguments", {"quarvel", "64", "64", "64", "4"}},
    {"FourBadArguments", {"quarvel", "x", "-1", "0", "999"}},
};

class CommandLineUsageDeathTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CommandLineUsageDeathTest, FewerThanFiveArgumentsPrintTheUsageLineAndExitZero) {
  Arguments arguments(GetParam().words);
  // The statement runs in a child process, and the pattern is matched against that child's
  // standard error. The usage line goes to standard output, so the child first points std::cout at
  // the buffer of std::cerr. The parent's streams are untouched.
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        runMain(arguments.count(), arguments.vector());
      },
      ::testing::ExitedWithCode(0), "^usage: quarvel \\[dimx\\] \\[dimy\\] \\[dimz\\] \\[mats\\] \\[path\\]\n$");
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineUsageDeathTest, ::testing::ValuesIn(kUsageCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The dimensions and materials are kept as text, because the message quotes the word as it was
// typed.
struct RejectionCase {
  const char* name;
  const char* dimensions[3];
  const char* materials;
  const char* message;  // a regular expression on standard error
};

// The messages are regular expressions, so a literal dot or plus sign is escaped. For the grid
// limit, 512 x 512 x 1024 voxels with 8 samples each give 2147483648, one more than an int can
// hold. The word 99999999999 is clamped while being read, which is why that message shows
// 2147483647.
const RejectionCase kRejectionCases[] = {
    {"ZeroDimension", {"0", "4", "4"}, "1", "Invalid dimx \"0\": expected a whole number of at least 1\\."},
    {"NegativeDimension", {"4", "-3", "4"}, "1", "Invalid dimy \"-3\": expected a whole number of at least 1\\."},
    {"DimensionWithoutDigits", {"4", "4", "abc"}, "1", "Invalid dimz \"abc\": expected a whole number of at least 1"},
    {"EmptyDimension", {"", "4", "4"}, "1", "Invalid dimx \"\": expected"},
    {"SignWithoutDigits", {"+", "4", "4"}, "1", "Invalid dimx \"\\+\""},
    {"NegativeMaterials", {"4", "4", "4"}, "-1", "Invalid mats \"-1\": expected a whole number from 0 to 126\\."},
    {"MaterialsWithoutDigits", {"4", "4", "4"}, "four", "Invalid mats \"four\": expected a whole number from 0 to 126"},
    {"TooManyMaterials", {"4", "4", "4"}, "127", "Invalid mats \"127\": expected a whole number from 0 to 126"},
    {"HugeMaterials", {"4", "4", "4"}, "99999999999", "Invalid mats \"99999999999\""},
    {"SizingGridTooLarge", {"512", "512", "1024"}, "1",
     "Invalid dimensions 512 x 512 x 1024: .* 2147483648 samples; .* at most 2147483647\\."},
    {"HugeDimension", {"99999999999", "1", "1"}, "1", "Invalid dimensions 2147483647 x 1 x 1: "},
};

class CommandLineRejectionDeathTest : public ::testing::TestWithParam<RejectionCase> {};

TEST_P(CommandLineRejectionDeathTest, BadValueIsRejectedWithItsNameAndRange) {
  const RejectionCase& c = GetParam();
  // The folder is valid, so only the value can be at fault. That nothing is written before a
  // rejection is checked on the built program below.
  Arguments arguments({"quarvel", c.dimensions[0], c.dimensions[1], c.dimensions[2], c.materials,
                       ::testing::TempDir()});
  // The pattern is anchored at the start alone, so a case may give just the beginning of its
  // message.
  EXPECT_EXIT(runMain(arguments.count(), arguments.vector()), ::testing::ExitedWithCode(kBadArguments),
              std::string("^") + c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineRejectionDeathTest, ::testing::ValuesIn(kRejectionCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Death tests may run their statement in a re-executed child, so the paths are fixed ones that
// mean the same in both processes.
struct FolderCase {
  const char* name;
  const char* path;
  const char* problem;
};

// The second path exists but is a device and not a folder, and it gets the same answer as a
// missing one.
const FolderCase kFolderCases[] = {
    {"Missing", "/nonexistent-folder-for-quarvel/out", "no such folder"},
    {"FileInsteadOfFolder", "/dev/null", "no such folder"},
    {"Empty", "", "no such folder"},
};

class CommandLineFolderDeathTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(CommandLineFolderDeathTest, UnusableOutputFolderIsRejected) {
  const FolderCase& c = GetParam();
  Arguments arguments({"quarvel", "4", "4", "4", "1", c.path});
  // Anchored at both ends, the pattern also requires that nothing else is printed on standard
  // error. The path goes into it unescaped, so a new case should avoid characters with a special
  // meaning in regular expressions.
  EXPECT_EXIT(runMain(arguments.count(), arguments.vector()), ::testing::ExitedWithCode(kBadArguments),
              std::string("^Invalid path \"") + c.path + "\": " + c.problem + "; expected an existing, writable folder\\.\n$");
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineFolderDeathTest, ::testing::ValuesIn(kFolderCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(CommandLineDeathTest, ReadOnlyFolderIsRejected) {
  // Permission checks do not hold back the superuser, so the expected rejection might not occur
  // there.
  if (geteuid() == 0) GTEST_SKIP() << "the superuser can write into any folder";
  // On Linux this folder exists, but an ordinary user cannot create files in it, which separates
  // this case from the missing folder.
  Arguments arguments({"quarvel", "4", "4", "4", "1", "/proc"});
  EXPECT_EXIT(runMain(arguments.count(), arguments.vector()), ::testing::ExitedWithCode(kBadArguments),
              "^Invalid path \"/proc\": the output folder cannot be written");
}

// Both the first dimension and the folder are bad here. The message names the dimension, so the
// order of the checks is part of the behaviour.
TEST(CommandLineDeathTest, ValuesAreCheckedBeforeTheFolder) {
  Arguments arguments({"quarvel", "0", "4", "4", "1", "/nonexistent-folder-for-quarvel"});
  EXPECT_EXIT(runMain(arguments.count(), arguments.vector()), ::testing::ExitedWithCode(kBadArguments),
              "^Invalid dimx \"0\"");
}

TEST(CommandLineTest, EchoesTheParsedSettings) {
  TemporaryFolder folder;
  // Words after the path are accepted and have no effect on the echo or the settings.
  Arguments arguments({"quarvel", "64", "32", "16", "3", folder.path, "ignored", "also ignored"});
  ::testing::internal::CaptureStdout();
  const ExperimentSettings* settings = parseArguments(arguments.count(), arguments.vector());
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(output, "Parsing Commandline Arguments\nVolume Dimensions: [64, 32, 16]\nMaterial Count:    3\nPath: " +
                        folder.path.string() + "\n");
  EXPECT_EQ(settings->dimensions, Vector3(64, 32, 16));
  EXPECT_EQ(settings->materials, 3);
  EXPECT_EQ(settings->path, folder.path.string());
  // The caller owns the settings that parseArguments() returns.
  delete settings;
}

TEST(CommandLineTest, AcceptsWhatAtoiReads) {
  TemporaryFolder folder;
  // Leading spaces, a plus sign and trailing letters are all tolerated, and each of the three
  // words reads as 64. Zero materials is the lowest count allowed.
  Arguments arguments({"quarvel", " 64", "+64", "64abc", "0", folder.path});
  ::testing::internal::CaptureStdout();
  const ExperimentSettings* settings = parseArguments(arguments.count(), arguments.vector());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(settings->dimensions, Vector3(64, 64, 64));
  EXPECT_EQ(settings->materials, 0);
  delete settings;
}

TEST(CommandLineTest, LargeDimensionIsEchoedInExponentForm) {
  TemporaryFolder folder;
  Arguments arguments({"quarvel", "123456", "1", "1", "1", folder.path});
  ::testing::internal::CaptureStdout();
  const ExperimentSettings* settings = parseArguments(arguments.count(), arguments.vector());
  const std::string output = ::testing::internal::GetCapturedStdout();
  // The echo shows five significant digits. 123456 has six, so it is rounded to 1.2346 and written
  // with an exponent; the settings are not rounded by this.
  EXPECT_NE(output.find("Volume Dimensions: [1.2346e+05, 1, 1]\n"), std::string::npos) << output;
  delete settings;
}

// The value alone cannot tell "0" from "abc", since both read as 0. The separate digits flag does,
// and it decides whether a word is a number at all. A sign must be followed directly by a digit,
// so "- 5" has none, and numbers out of range are clamped to the limits of int.
TEST(CommandLineDetailTest, ReadsIntegersLikeAtoi) {
  struct Case {
    const char* word;
    int value;
    bool digits;
  };
  const Case cases[] = {
      {"64", 64, true},        {" 64", 64, true},        {"+64", 64, true},   {"64abc", 64, true},
      {"-12", -12, true},      {"\t 7", 7, true},        {"abc", 0, false},   {"", 0, false},
      {"-", 0, false},         {"- 5", 0, false},        {"0", 0, true},      {"99999999999", INT_MAX, true},
      {"-99999999999", INT_MIN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.word + "\"");
    EXPECT_EQ(detail::readInteger(c.word), c.value);
    EXPECT_EQ(detail::hasLeadingDigits(c.word), c.digits);
  }
}

TEST(CommandLineDetailTest, SizingSampleLimitIsInclusive) {
  // Memory far beyond any estimate keeps the memory check out of the way, so that the sample limit
  // alone decides.
  const double plenty = 1e30;
  // At 8 samples per voxel this grid needs 2145386496 samples, just under the limit of 2147483647.
  // The material count is the highest one allowed.
  const char* const fits[4] = {"512", "512", "1023", "126"};
  EXPECT_EQ(detail::argumentValueProblem(fits, plenty), "");
  EXPECT_EQ(detail::sizingSampleCount(Vector3(512, 512, 1023)), 2147483648.0 - 8.0 * 512 * 512);
  // One more layer along z adds 512 * 512 * 8 = 2097152 samples, which takes the total past the
  // limit by one.
  const char* const tooMany[4] = {"512", "512", "1024", "0"};
  EXPECT_NE(detail::argumentValueProblem(tooMany, plenty), "");
}

TEST(CommandLineDetailTest, MemoryEstimateIsComparedWithPhysicalMemory) {
  const double estimate = detail::estimatePeakMemoryBytes(Vector3(64, 64, 64), 4);
  // 8 sizing voxels of 64 bytes, 5 floats and 1.5 tets of 1 KiB per volume voxel.
  EXPECT_DOUBLE_EQ(estimate, 64.0 * 64 * 64 * (8 * 64.0 + 5 * 4.0 + 1.5 * 1024.0));
  const char* const words[4] = {"64", "64", "64", "4"};
  // An estimate equal to the memory still passes; one byte less, as in the next call, is refused.
  EXPECT_EQ(detail::argumentValueProblem(words, estimate), "");
  const std::string problem = detail::argumentValueProblem(words, estimate - 1);
  EXPECT_NE(problem.find("Invalid dimensions 64 x 64 x 64 (mats 4): the run needs an estimated 517 MiB of memory"),
            std::string::npos)
      << problem;
  EXPECT_GT(detail::physicalMemoryBytes(), 0.0);
}

TEST(CommandLineDetailTest, OutputFolderMustExistAndBeWritable) {
  TemporaryFolder folder;
  // An empty result means that the folder is usable; any other text is the reason to reject it.
  EXPECT_EQ(detail::outputFolderProblem(folder.path.string()), "");
  EXPECT_NE(detail::outputFolderProblem((folder.path / "missing").string()), "");
  EXPECT_NE(detail::outputFolderProblem(""), "");
  // The check writes nothing.
  EXPECT_TRUE(TemporaryFolder::entries(folder.path).empty());
}

// The built program, as a user runs it: the console streams and the files it leaves behind.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The output folder is created beforehand because the program accepts only an existing one.
    work = folder.path / "work";
    std::filesystem::create_directories(work / "out");
  }
  // The arguments exclude the program name, unlike the word lists above. A relative path such as
  // "out" refers to the folder inside work. The last argument lies above work, so whatever is put
  // there does not show up in the listings of work.
  testsupport::ProgramRun run(const std::vector<std::string>& arguments) {
    return testsupport::runProgram(QUARVEL_EXECUTABLE, arguments, work, folder.path);
  }
  TemporaryFolder folder;
  std::filesystem::path work;
};

TEST_F(ProgramTest, UsageLineForZeroToFourArguments) {
  const std::vector<std::vector<std::string>> cases = {{}, {"64"}, {"64", "64"}, {"64", "64", "64", "4"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.size());
    const testsupport::ProgramRun result = run(arguments);
    EXPECT_EQ(result.status, 0);
    // The usage line begins with the name the program was started by, here the full path of the
    // executable.
    EXPECT_EQ(result.output, std::string("usage: ") + QUARVEL_EXECUTABLE + " [dimx] [dimy] [dimz] [mats] [path]\n");
    // Usage is ordinary output here; standard error stays empty.
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(TemporaryFolder::entries(work), std::vector<std::string>{"out"});
    EXPECT_TRUE(TemporaryFolder::entries(work / "out").empty());
  }
}

TEST_F(ProgramTest, RejectedRunWritesNothingAnywhere) {
  // One case each for a bad dimension, too many materials and a folder that does not exist.
  const std::vector<std::vector<std::string>> cases = {
      {"16", "16", "0", "2", "out"}, {"16", "16", "16", "200", "out"}, {"16", "16", "16", "2", "missing"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments[2] + " " + arguments[3] + " " + arguments[4]);
    const testsupport::ProgramRun result = run(arguments);
    EXPECT_EQ(result.status, kBadArguments);
    // The heading is printed before the values are checked, so it appears even in a rejected run,
    // but the settings are not echoed.
    EXPECT_EQ(result.output, "Parsing Commandline Arguments\n");
    EXPECT_NE(result.errors.find("Invalid "), std::string::npos);
    // The listing also shows that the missing output folder was not created.
    EXPECT_EQ(TemporaryFolder::entries(work), std::vector<std::string>{"out"});
    EXPECT_TRUE(TemporaryFolder::entries(work / "out").empty());
  }
}

TEST_F(ProgramTest, RunEchoesItsArgumentsAndWritesTheReport) {
  const testsupport::ProgramRun result = run({"64", "32", "16", "3", "out"});
  EXPECT_EQ(result.status, 0) << result.errors;
  const std::string echo = "Parsing Commandline Arguments\nVolume Dimensions: [64, 32, 16]\nMaterial Count:    3\nPath: out\n";
  // Just the beginning is compared, so output that follows the echo does not matter. The path is
  // echoed as typed, not made absolute.
  EXPECT_EQ(result.output.substr(0, echo.size()), echo);
  const std::string report = testsupport::readFile(work / "out" / "experiment.info");
  const std::string head = "Experiment Info\nSize: [64, 32, 16]\nMaterials: 3\nTime: ";
  // An assertion, because the code below cuts the report at the length of this head.
  ASSERT_EQ(report.substr(0, head.size()), head);
  const std::string timeLine = report.substr(head.size());
  // The unit and line break must be the last characters, so the report ends with the time line.
  EXPECT_EQ(timeLine.substr(timeLine.size() - std::string(" seconds\n").size()), " seconds\n");
  // The duration differs from run to run, so it is merely checked to be a number and not negative.
  // stod() stops reading at the space before the unit.
  EXPECT_GE(std::stod(timeLine), 0.0);
}

}  // namespace
