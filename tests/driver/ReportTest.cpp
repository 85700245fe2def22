// The run clock and the "experiment.info" report.
#include "driver/Report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "driver/ExperimentSettings.h"
#include "geometry/ExitStatus.h"
#include "geometry/OutputFile.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using testsupport::TemporaryFolder;

// The size 64, 32, 16 and the 3 materials are spelled out again in the text WritesTheFourLines
// expects, so change both together. Tests that need other values overwrite the fields afterwards.
ExperimentSettings settingsIn(const std::string& path) {
  ExperimentSettings settings;
  settings.dimensions = Vector3(64, 32, 16);
  settings.materials = 3;
  settings.path = path;
  return settings;
}

// Start and end of a run in milliseconds, with the text expected for their difference in seconds:
// 13345 - 1000 = 12345 ms gives "12.345".
struct TimeCase {
  const char* name;
  std::int64_t t0;
  std::int64_t t1;
  const char* text;
};

// Seconds in the stream's default notation: at most six significant digits.
const TimeCase kTimeCases[] = {
    {"Milliseconds", 1000, 13345, "12.345"},
    {"Zero", 1700000000000, 1700000000000, "0"},
    {"Tenth", 0, 100, "0.1"},
    {"SixDigits", 0, 1234567, "1234.57"},
    {"RoundsToSixDigits", 1000, 123456789, "123456"},
    {"ExponentForm", 0, 12345678901, "1.23457e+07"},
};

// The name of each case becomes part of its test name, so names must be unique and made of
// letters, digits or underscores.
class ReportTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ReportTest, WritesTheFourLines) {
  TemporaryFolder folder;
  writeReport(settingsIn(folder.path.string()), GetParam().t0, GetParam().t1);
  EXPECT_EQ(testsupport::readFile(folder.path / "experiment.info"),
            std::string("Experiment Info\nSize: [64, 32, 16]\nMaterials: 3\nTime: ") + GetParam().text + " seconds\n");
  // This asks about the whole process; the death tests lose their files in a child, so their
  // failures do not show here.
  EXPECT_FALSE(Quarvel::outputFailed());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportTest, ::testing::ValuesIn(kTimeCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ReportFileTest, ReplacesAnEarlierReport) {
  TemporaryFolder folder;
  // The stream is a temporary, closed at the end of this statement, so the old text is on disk
  // before writeReport runs. It is longer than the new report, so a leftover tail would break the
  // comparison.
  std::ofstream(folder.path / "experiment.info") << std::string(500, 'x') << "\n";
  ExperimentSettings settings = settingsIn(folder.path.string());
  // A size component keeps five significant digits, one fewer than the time: 123456 becomes
  // 1.2346e+05.
  settings.dimensions = Vector3(123456, 1, 2);
  settings.materials = 0;
  writeReport(settings, 0, 2500);
  EXPECT_EQ(testsupport::readFile(folder.path / "experiment.info"),
            "Experiment Info\nSize: [1.2346e+05, 1, 2]\nMaterials: 0\nTime: 2.5 seconds\n");
}

TEST(ReportDeathTest, LostReportIsNamedAndFailsTheRun) {
  // A fixed path: the statement may run in a re-executed child.
  const std::string missing = "/nonexistent-folder-for-quarvel";
  // writeReport returns after the failure; the exit code 1 comes from finalExitStatus, which
  // remembers it.
  EXPECT_EXIT(
      {
        writeReport(settingsIn(missing), 0, 10);
        Quarvel::endRun(Quarvel::finalExitStatus());
      },
      ::testing::ExitedWithCode(1), "^Failed to write file '" + missing + "/experiment.info'\\.\n$");
}

TEST(ReportDeathTest, FolderThatRefusesNewFilesFailsTheRun) {
  // Nobody, not even the superuser, can create a file in /proc.
  EXPECT_EXIT(
      {
        writeReport(settingsIn("/proc"), 0, 10);
        Quarvel::endRun(Quarvel::finalExitStatus());
      },
      ::testing::ExitedWithCode(1), "^Failed to write file '/proc/experiment.info'\\.\n$");
}

TEST(ClockTest, MillisecondsSinceTheEpoch) {
  const std::int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::int64_t now = currentTimeMillis();
  const std::int64_t later = currentTimeMillis();
  EXPECT_GE(now, before);
  EXPECT_LE(now - before, 1000);
  EXPECT_GE(later, now);
  // After 2020-01-01 and before 2100-01-01: the unit is milliseconds since 1970.
  EXPECT_GT(now, std::int64_t{1577836800000});
  // Microseconds would give about 1.7e15 and fail here; seconds, about 1.7e9, would fail the lower
  // bound.
  EXPECT_LT(now, std::int64_t{4102444800000});
}

}  // namespace
