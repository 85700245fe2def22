// The quarvel-mesh command line: help and version, the two forms, and every option's bad values.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/MeshExitStatus.h"
#include "app/MeshOptions.h"

namespace {

// Runs command lines through parseMeshCommandLine in memory and checks three results together: the
// options, or their absence with an exit status, and the text sent to each of the two streams.
// parse() adds the program name, captures both streams and returns them in a Parsed. The tests
// then compare its fields with literal values or with a table of cases. A command line that leads
// to no meshing has empty options, so a test checks has_value() before it reads any option.
struct Parsed {
  ParsedCommandLine line;
  std::string out;
  std::string err;
};

// Takes the words by value because the program name has to go in front, as in argv, and the
// callers' tables are const. The tests therefore list only what a user types after the program
// name.
Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "quarvel-mesh");
  std::ostringstream out, err;
  Parsed parsed{parseMeshCommandLine(words, out, err), "", ""};
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

// Help and errors both leave the options empty, and the exit status tells them apart: 0 here,
// BadInput for a bad command line. The help text is searched for parts, so its layout and wording
// can change, but a listed option that drops out of it fails by name.
TEST(MeshOptionsTest, HelpListsEveryOptionWithExamples) {
  const Parsed help = parse({"--help"});
  EXPECT_FALSE(help.line.options.has_value());
  EXPECT_EQ(help.line.exitStatus, 0);
  for (const char* part : {"quarvel-mesh [options] INPUT OUTPUT", "--blobby DX DY DZ MATS OUTPUT", "--outside",
                           "--cell-size", "--smooth", "--quiet", "--report", "--help", "--version", "--threads",
                           "--grading", "--no-grading", "--max-cell-size", "--no-improve", "--no-volume-balance",
                           "--min-cell-size", "--label-cell-size", "--no-calibration",
                           "Examples:", "quarvel-mesh labels.nrrd mesh.vtu", ".vtu", ".msh", ".mesh", ".node"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  const Parsed version = parse({"--version"});
  EXPECT_EQ(version.line.exitStatus, 0);
  // Compared whole, newline included, with the version asked from the program, so a new version
  // number needs no change here.
  EXPECT_EQ(version.out, std::string("quarvel-mesh ") + meshProgramVersion() + "\n");
}

TEST(MeshOptionsTest, BothFormsAndTheirDefaults) {
  const Parsed file = parse({"in.nrrd", "out.vtu"});
  // ASSERT rather than EXPECT, because the lines below dereference the optional; a failure ends
  // the test here and prints the parser's message.
  ASSERT_TRUE(file.line.options.has_value()) << file.err;
  EXPECT_EQ(file.line.options->input, "in.nrrd");
  EXPECT_EQ(file.line.options->output, "out.vtu");
  EXPECT_EQ(file.line.options->outsideLabels, (std::vector<int64_t>{0}));
  EXPECT_EQ(file.line.options->cellSize, 0.0);  // twice the smallest spacing, chosen later
  EXPECT_FALSE(file.line.options->quiet);
  EXPECT_TRUE(file.line.options->grading);
  EXPECT_EQ(file.line.options->maximumCellSize, 0.0);  // 16 times the cell size, chosen later
  EXPECT_TRUE(file.line.options->improve);
  EXPECT_TRUE(file.line.options->balanceVolume);

  struct Switches {
    std::vector<std::string> words;
    bool grading;
    bool improve;
    double maximumCellSize;
    // The default lets a row leave out its last value; only the --no-volume-balance row sets it to
    // false.
    bool balanceVolume = true;
  };
  // Each row gives the expected value of all four settings, not just the one it switches, so a
  // switch that also changed another one would fail. The last row combines three options and
  // expects 12.5, false and false together, with the volume balance still on.
  const Switches switches[] = {{{"--no-grading"}, false, true, 0.0},
                               {{"--grading"}, true, true, 0.0},
                               {{"--no-improve"}, true, false, 0.0},
                               {{"--no-volume-balance"}, true, true, 0.0, false},
                               {{"--max-cell-size", "12.5", "--no-improve", "--no-grading"}, false, false, 12.5}};
  for (const Switches& c : switches) {
    std::vector<std::string> words = c.words;
    SCOPED_TRACE(words[0] + " ...");
    words.push_back("in.nrrd");
    words.push_back("out.vtu");
    const Parsed parsed = parse(words);
    ASSERT_TRUE(parsed.line.options.has_value()) << parsed.err;
    EXPECT_EQ(parsed.line.options->grading, c.grading);
    EXPECT_EQ(parsed.line.options->improve, c.improve);
    EXPECT_EQ(parsed.line.options->maximumCellSize, c.maximumCellSize);
    EXPECT_EQ(parsed.line.options->balanceVolume, c.balanceVolume);
  }

  // In this form the four numbers and OUTPUT are positional, and options may stand between them:
  // b.msh is still the output after --report r.json. The first and last dimensions differ, 8 and
  // 10, so reversed axes would show. The word none gives an empty outside list, unlike leaving the
  // option out, which gives label 0.
  const Parsed blobby = parse({"--blobby", "8", "9", "10", "3", "--outside", "none", "--cell-size", "1.5",
                               "--threads", "4", "-q", "--report", "r.json", "b.msh"});
  ASSERT_TRUE(blobby.line.options.has_value()) << blobby.err;
  const MeshOptions& o = *blobby.line.options;
  EXPECT_TRUE(o.blobby);
  EXPECT_EQ(o.blobbyDimensions[0], 8);
  EXPECT_EQ(o.blobbyDimensions[2], 10);
  EXPECT_EQ(o.blobbyMaterials, 3);
  EXPECT_TRUE(o.outsideLabels.empty());
  EXPECT_EQ(o.cellSize, 1.5);
  EXPECT_EQ(o.threads, 4);
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.reportPath, "r.json");
  EXPECT_EQ(o.output, "b.msh");

  // The finer cells and the calibration: on by default, chosen later from the voxel spacing.
  EXPECT_EQ(file.line.options->minimumCellSize, 0.0);
  EXPECT_TRUE(file.line.options->labelCellSizes.empty());
  EXPECT_TRUE(file.line.options->calibrateVolumes);
  const Parsed finer =
      parse({"--min-cell-size", "0.25", "--label-cell-size", "3=0.5,-2=1e-1", "--no-calibration", "in.nrrd", "o.vtu"});
  ASSERT_TRUE(finer.line.options.has_value()) << finer.err;
  EXPECT_EQ(finer.line.options->minimumCellSize, 0.25);
  // The pairs stay in the order typed, 3 before -2, not sorted by label. The sizes are compared
  // exactly, so 1e-1 must parse to the same double as the literal 0.1.
  EXPECT_EQ(finer.line.options->labelCellSizes, (std::vector<std::pair<int64_t, double>>{{3, 0.5}, {-2, 0.1}}));
  EXPECT_FALSE(finer.line.options->calibrateVolumes);

  // The list comes back sorted and without duplicates: -3,5,0,5 becomes -3, 0, 5. The = form also
  // covers a value that starts with a minus sign.
  const Parsed list = parse({"--outside=-3,5,0,5", "in.nii", "o.vtu"});
  ASSERT_TRUE(list.line.options.has_value()) << list.err;
  EXPECT_EQ(list.line.options->outsideLabels, (std::vector<int64_t>{-3, 0, 5}));
}

TEST(MeshOptionsTest, SolverFileOptions) {
  struct Case {
    std::vector<std::string> arguments;
    bool facets;
    const char* mshVersion;
    bool binary;
    const char* surfacesFolder;
    const char* surfaceFormat;
  };
  // The second row differs from the defaults in every field, so an option that was parsed but not
  // stored could not pass by matching its default.
  const Case cases[] = {
      {{"in.nrrd", "out.msh"}, true, "4.1", false, "", "ply"},  // the defaults
      {{"--no-facets", "--msh-version", "2.2", "--binary", "--surfaces", "s", "--surface-format", "stl", "in.nrrd",
        "out.msh"},
       false, "2.2", true, "s", "stl"},
  };
  for (const Case& c : cases) {
    const Parsed parsed = parse(c.arguments);
    ASSERT_TRUE(parsed.line.options.has_value()) << parsed.err;
    const MeshOptions& o = *parsed.line.options;
    EXPECT_EQ(o.facets, c.facets);
    EXPECT_EQ(o.mshVersion, c.mshVersion);
    EXPECT_EQ(o.binary, c.binary);
    EXPECT_EQ(o.surfacesFolder, c.surfacesFolder);
    EXPECT_EQ(o.surfaceFormat, c.surfaceFormat);
  }
}

TEST(MeshOptionsTest, BadOptionsAreOneLineAndStatusTwo) {
  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
  // Each message is a part that the error must contain, not the whole line. The rows cover both
  // sides of a limit (0 for a dimension, 127 for MATS), numbers with trailing text (8x, 0.5mm)
  // that must not be read as 8 or 0.5, and empty list items. inf and nan have rows of their own
  // because they can parse as doubles; nan also makes every ordered comparison false, so a test
  // for value <= 0 alone would let it through.
  const Case cases[] = {
      {{}, "needs INPUT and OUTPUT (see --help)"},
      {{"only.nrrd"}, "needs INPUT and OUTPUT"},
      {{"a.nrrd", "b.vtu", "c.vtu"}, "needs INPUT and OUTPUT"},
      {{"--blobby", "8", "8", "8", "out.vtu"}, "--blobby needs DX DY DZ MATS OUTPUT"},
      {{"--blobby", "8", "0", "8", "2", "out.vtu"}, "DY \"0\" is not a whole number from 1 to 4096"},
      {{"--blobby", "8", "8", "8x", "2", "out.vtu"}, "DZ \"8x\""},
      {{"--blobby", "8", "8", "8", "127", "out.vtu"}, "MATS \"127\" is not a whole number from 0 to 126"},
      {{"--cell-size", "0", "a.nrrd", "b.vtu"}, "--cell-size: must be a positive number"},
      {{"--cell-size", "-1", "a.nrrd", "b.vtu"}, "--cell-size: must be a positive number"},
      {{"--cell-size", "abc", "a.nrrd", "b.vtu"}, "--cell-size"},
      {{"--smooth", "-0.5", "a.nrrd", "b.vtu"}, "--smooth: must be a number of voxels of at least 0"},
      {{"--outside", "1,,2", "a.nrrd", "b.vtu"}, "--outside: \"1,,2\" is not a comma-separated list"},
      {{"--outside", "1,", "a.nrrd", "b.vtu"}, "--outside: \"1,\""},
      {{"--outside", "x", "a.nrrd", "b.vtu"}, "--outside: \"x\""},
      {{"--threads", "0", "a.nrrd", "b.vtu"}, "--threads: must be at least 1"},
      {{"--max-cell-size", "0", "a.nrrd", "b.vtu"}, "--max-cell-size: must be a positive number"},
      {{"--max-cell-size", "inf", "a.nrrd", "b.vtu"}, "--max-cell-size: must be a positive number"},
      {{"--grading=maybe", "a.nrrd", "b.vtu"}, "--grading"},
      {{"--no-grading", "--grading", "a.nrrd", "b.vtu"}, "--grading excludes --no-grading"},
      {{"--frobnicate", "a.nrrd", "b.vtu"}, "--frobnicate"},
      {{"--msh-version", "3", "a.nrrd", "b.msh"}, "--msh-version: \"3\" is not 4.1 or 2.2"},
      {{"--surface-format", "obj", "a.nrrd", "b.msh"}, "--surface-format: \"obj\" is not ply or stl"},
      {{"--min-cell-size", "0", "a.nrrd", "b.vtu"}, "--min-cell-size: must be a positive number"},
      {{"--min-cell-size", "nan", "a.nrrd", "b.vtu"}, "--min-cell-size: must be a positive number"},
      {{"--label-cell-size", "3", "a.nrrd", "b.vtu"}, "--label-cell-size: \"3\" is not a comma-separated list"},
      {{"--label-cell-size", "3=0", "a.nrrd", "b.vtu"}, "--label-cell-size: \"3=0\""},
      {{"--label-cell-size", "3=0.5,", "a.nrrd", "b.vtu"}, "--label-cell-size: \"3=0.5,\""},
      {{"--label-cell-size", "x=0.5", "a.nrrd", "b.vtu"}, "--label-cell-size: \"x=0.5\""},
      {{"--label-cell-size", "3=0.5mm", "a.nrrd", "b.vtu"}, "--label-cell-size: \"3=0.5mm\""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& w : c.words) joined += w + " ";
    SCOPED_TRACE(joined);
    const Parsed parsed = parse(c.words);
    // EXPECT throughout, since nothing here dereferences the options: one bad row does not hide
    // the results of the rows after it.
    EXPECT_FALSE(parsed.line.options.has_value());
    EXPECT_EQ(parsed.line.exitStatus, static_cast<int>(MeshExitStatus::BadInput));
    // rfind with position 0 can match only at the start, so the result is 0 exactly when the
    // message begins with the program name.
    EXPECT_EQ(parsed.err.rfind("quarvel-mesh: ", 0), 0u) << parsed.err;
    EXPECT_NE(parsed.err.find(c.message), std::string::npos) << parsed.err;
    // Exactly one newline keeps the error to a single line, without the usage text appended.
    EXPECT_EQ(std::count(parsed.err.begin(), parsed.err.end(), '\n'), 1) << parsed.err;
    EXPECT_EQ(parsed.out, "");
  }
}

}  // namespace
