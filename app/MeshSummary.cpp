// The summary table and the JSON report of a run.
#include "app/MeshSummary.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

// Only labels the rows and the report: the counts arrive already binned in smallestAngleHistogram,
// so this width has to match the one they were filled with. Bin 3 is printed as 15 - 20 degrees.
constexpr double kHistogramBinDegrees = 5.0;

// format must hold exactly one floating-point conversion, since a single double is passed.
// snprintf cuts text longer than 63 characters instead of writing past the buffer.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A JSON number; NaN and infinities, which JSON has no form for, become null.
std::string jsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  // 17 significant digits are enough for a reader to get the same double back, at the price of
  // forms such as 0.10000000000000001 for 0.1.
  return formatted("%.17g", value);
}

std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the u < 0x20 test
    // below; the cast keeps it at 195.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// The last histogram bin holding a tet, so the table stops where the counts do.
size_t lastUsedBin(const std::vector<long long>& histogram) {
  // Stays 0 when the histogram is empty or holds only zeros, so the result is a valid index only
  // for a histogram that is not empty; the caller checks that first. Counts of 0, 4, 0, 2, 0 give
  // 3.
  size_t last = 0;
  for (size_t b = 0; b < histogram.size(); ++b) {
    if (histogram[b] > 0) last = b;
  }
  return last;
}

// Shows at most the first five counts in the order given, so a list sorted largest first shows its
// largest. 90, 40, 12, 9, 8, 8 becomes "90, 40, 12, 9, 8, ...".
std::string componentList(const std::vector<int64_t>& voxels) {
  std::string text;
  const size_t shown = std::min<size_t>(voxels.size(), 5);
  for (size_t i = 0; i < shown; ++i) text += (i == 0 ? "" : ", ") + std::to_string(voxels[i]);
  if (voxels.size() > shown) text += ", ...";
  return text;
}

}  // namespace

// Goes through the labels in order and adds up to two warnings for each: either the missing label
// alone, or the volume and the lost components, which are tested independently. An empty result
// means nothing crossed a threshold.
std::vector<std::string> fidelityWarnings(const std::vector<LabelFigures>& labels, double suggestedCell,
                                          bool smoothed) {
  // Built once because it ends each warning. With a suggested cell of 0.5 and smoothing on it
  // reads "; try --cell-size 0.5 or a smaller --smooth".
  const std::string remedy =
      "; try --cell-size " + formatted("%g", suggestedCell) + (smoothed ? " or a smaller --smooth" : "");
  std::vector<std::string> warnings;
  for (const LabelFigures& label : labels) {
    // An outside label is left out of the mesh on purpose, and a label without voxels has nothing
    // the mesh could have lost.
    if (label.outside || label.voxels == 0) continue;
    const std::string name = "label " + std::to_string(label.label);
    if (label.tets == 0) {
      warnings.push_back(name + " (" + std::to_string(label.voxels) + (label.voxels == 1 ? " voxel" : " voxels") +
                         ") is not in the mesh" + remedy);
      // A label without tets would also be 100 % off in volume and could have lost components;
      // skipping the other tests leaves it with one warning.
      continue;
    }
    const double difference = volumeDifferencePercent(label);
    // The test is strict and ignores the sign: a mesh volume of 940 against 1000 gives -6.0 and
    // warns, while exactly 5 % does not. A NaN volume compares false and gives no volume warning.
    if (std::fabs(difference) > kVolumeWarningPercent) {
      warnings.push_back(name + ": the mesh volume is " + formatted("%+.1f", difference) +
                         " % off the voxel volume" + remedy);
    }
    // Filtering keeps the order of lostComponentVoxels, so componentList still shows the largest
    // first. With counts 30, 8 and 7, the first two are kept and the total below is 38.
    std::vector<int64_t> large;
    for (const int64_t voxels : label.lostComponentVoxels) {
      if (voxels >= kLostComponentWarningVoxels) large.push_back(voxels);
    }
    if (!large.empty()) {
      int64_t total = 0;
      for (const int64_t voxels : large) total += voxels;
      warnings.push_back(name + " lost " + std::to_string(large.size()) + " of its " +
                         std::to_string(label.imageComponents) + " image components of " +
                         std::to_string(kLostComponentWarningVoxels) + " voxels or more (" + componentList(large) +
                         " voxels; " + std::to_string(total) + " in all)" + remedy);
    }
  }
  return warnings;
}

// Signed: positive when the mesh is larger than the voxels, so 1050 against 1000 gives 5.
double volumeDifferencePercent(const LabelFigures& figures) {
  // Avoids dividing by zero. A mesh volume with no voxel volume to compare it to gives infinity,
  // which the table prints as inf and jsonNumber turns into null.
  if (figures.voxelVolume == 0.0) return figures.meshVolume == 0.0 ? 0.0 : HUGE_VAL;
  return (figures.meshVolume - figures.voxelVolume) / figures.voxelVolume * 100.0;
}

// Builds the whole text in memory and returns it. Fixed-width rows go through the shared line
// buffer, the titled lines straight to the stream, with titles padded to 18 characters so that
// their values line up.
std::string formatSummaryTable(const RunFigures& figures) {
  std::ostringstream out;
  char line[256];
  // These widths must stay equal to those of the two row formats below. The last column is 11 wide
  // here and 10 plus the percent sign in the rows.
  std::snprintf(line, sizeof line, "%10s %12s %16s %12s %16s %11s\n", "label", "voxels", "voxel volume", "tets",
                "mesh volume", "difference");
  out << line;
  for (const LabelFigures& label : figures.labels) {
    if (label.outside) {
      // The tets column takes a string in this row, and the last two stay blank, because an
      // outside label has no tets in the mesh to measure.
      std::snprintf(line, sizeof line, "%10lld %12lld %16.7g %12s %16s %11s\n", static_cast<long long>(label.label),
                    static_cast<long long>(label.voxels), label.voxelVolume, "outside", "", "");
    } else {
      // The casts are needed because %lld expects long long, while int64_t may be a different type
      // of the same size, such as long.
      std::snprintf(line, sizeof line, "%10lld %12lld %16.7g %12lld %16.7g %10.2f%%\n",
                    static_cast<long long>(label.label), static_cast<long long>(label.voxels), label.voxelVolume,
                    static_cast<long long>(label.tets), label.meshVolume, volumeDifferencePercent(label));
    }
    out << line;
  }
  const QualityReport& q = figures.quality;
  out << '\n';
  if (!figures.worldFrame.empty()) out << "coordinates       " << figures.worldFrame << '\n';
  out << "tets              " << q.tetCount << '\n';
  out << "vertices          " << q.vertexCount << '\n';
  out << "dihedral angles   " << formatted("%.2f", q.minDihedral) << " to " << formatted("%.2f", q.maxDihedral)
      << " degrees\n";
  out << "inverted tets     " << q.invertedCount << '\n';
  // Components of each kept label, 26-connected voxels in the image, tets across faces in the mesh.
  bool first = true;
  // The title goes on the first kept label, not on index 0, because outside labels may come before
  // it; later labels get blanks of the same width.
  for (const LabelFigures& label : figures.labels) {
    if (label.outside) continue;
    out << (first ? "components        " : "                  ") << "label " << label.label << ": "
        << label.imageComponents << " in the image, " << label.meshComponents << " in the mesh, ";
    first = false;
    if (label.lostComponentVoxels.empty()) {
      out << "none lost";
    } else {
      // The sum covers all lost components, also those componentList cuts off after five. Counts
      // of 12 and 3 print "2 lost (12, 3 voxels, 15 in all)", and a single 1 prints "1 lost (1
      // voxel)".
      int64_t lostVoxels = 0;
      for (const int64_t voxels : label.lostComponentVoxels) lostVoxels += voxels;
      out << label.lostComponentVoxels.size() << " lost (" << componentList(label.lostComponentVoxels)
          << (lostVoxels == 1 ? " voxel" : " voxels") << (label.lostComponentVoxels.size() > 1 ? ", " + std::to_string(lostVoxels) + " in all" : "") << ")";
    }
    // The rest match one to one unless said otherwise.
    std::string mismatch;
    // The first part is set off from the lost count by a semicolon and later parts by commas,
    // whichever of the cases below apply. With no case the string stays empty and the line ends
    // after the lost count.
    const auto add = [&mismatch](const std::string& part) { mismatch += (mismatch.empty() ? "; " : ", ") + part; };
    if (!label.splitComponentVoxels.empty()) {
      add(std::to_string(label.splitComponentVoxels.size()) + " split apart across faces (" + componentList(label.splitComponentVoxels) +
          " voxels)");
    }
    if (!label.contactSplitComponentVoxels.empty()) {
      add(std::to_string(label.contactSplitComponentVoxels.size()) + " split where voxels meet at an edge or a corner (" +
          componentList(label.contactSplitComponentVoxels) + " voxels)");
    }
    if (!label.mergedComponentVoxels.empty()) {
      add(std::to_string(label.mergedComponentVoxels.size()) + " merged (" + componentList(label.mergedComponentVoxels) +
          " voxels)");
    }
    if (label.lostLeavingPieces > 0) {
      add(std::to_string(label.lostLeavingPieces) + " of the lost left a piece without a voxel centre");
    }
    if (label.strayMeshComponents > 0) {
      add(std::to_string(label.strayMeshComponents) +
          (label.strayMeshComponents == 1 ? " mesh component holds" : " mesh components hold") + " no voxel of the label");
    }
    out << mismatch << '\n';
  }
  // A threshold of 0 means the merging was off. When it was on, the line is printed even if
  // nothing was merged, which shows that the step ran.
  if (figures.minComponent > 0) {
    out << "merged            " << figures.mergedComponents
        << (figures.mergedComponents == 1 ? " image component below " : " image components below ")
        << figures.minComponent << " voxels (" << figures.mergedVoxels << (figures.mergedVoxels == 1 ? " voxel" : " voxels")
        << ") into the labels around them\n";
  }
  // Tests whether relabelling was on, not whether it found something, so "0 pieces" can appear.
  // Bridges and cuts are continuations of this line and are left out with it; the JSON report
  // writes their counts regardless.
  if (figures.strayPiecesRelabelled) {
    out << "stray pieces      " << figures.strayPieces << (figures.strayPieces == 1 ? " piece (" : " pieces (")
        << figures.strayPieceTets << (figures.strayPieceTets == 1 ? " tet" : " tets")
        << ") relabelled";
    if (figures.bridges.made > 0) {
      out << "; " << figures.bridges.made << (figures.bridges.made == 1 ? " bridge (" : " bridges (")
          << figures.bridges.tets << (figures.bridges.tets == 1 ? " tet" : " tets")
          << ") joining pieces of one image component";
    }
    if (figures.cuts.made > 0) {
      out << "; " << figures.cuts.made << (figures.cuts.made == 1 ? " cut (" : " cuts (") << figures.cuts.tets
          << (figures.cuts.tets == 1 ? " tet" : " tets") << ") between image components joined in the mesh";
    }
    out << '\n';
  }
  if (q.zeroVolumeCount > 0) out << "flat tets         " << q.zeroVolumeCount << '\n';
  if (figures.grading) {
    out << "lattice           graded, cells " << formatted("%g", figures.cellSize) << " to "
        << formatted("%g", figures.maximumCellSize);
    // 0 means the figure was not set, and a value equal to cellSize means the labels called for
    // nothing finer; neither adds this part.
    if (figures.minimumCellSize > 0.0 && figures.minimumCellSize < figures.cellSize) {
      out << ", down to " << formatted("%g", figures.minimumCellSize) << " where the labels need them";
    }
    out << '\n';
  } else {
    out << "lattice           uniform, cells " << formatted("%g", figures.cellSize) << '\n';
  }
  // Empty offsets are the sign that no calibration was made; the other calibration figures would
  // then mean nothing.
  if (!figures.calibration.offsets.empty()) {
    out << "calibration       label volumes of the material functions within "
        << formatted("%.2f", figures.calibration.worstAfter) << "% of the voxel volumes ("
        << formatted("%.2f", figures.calibration.worstBefore) << "% before), " << figures.calibration.rounds
        << " rounds\n";
  }
  const InterfaceDistances& offsets = figures.quality.interfaceDistance;
  // Far vertices are counted apart from the ones the distances are stated over: with 1000 vertices
  // of which 12 are far, the line says "over 988 vertices" and the next one names the 12.
  if (offsets.vertices > 0) {
    out << "interface offset  mean " << formatted("%.3g", offsets.mean) << ", 95% " << formatted("%.3g", offsets.p95)
        << ", max " << formatted("%.3g", offsets.max) << " over " << offsets.vertices - offsets.farVertices
        << " vertices";
    if (offsets.farVertices > 0) {
      out << ";\n                  " << offsets.farVertices << " more vertices farther than "
          << formatted("%g", offsets.farLimit) << " or where the interface is not near";
    }
    out << '\n';
    // The same apart: two-label vertices (first order) and junction vertices (the distance to
    // where the materials of their labels are equal).
    auto apart = [&out](const char* title, const OffsetFigures& part) {
      // A mesh may have no vertices of one kind, for example no junctions when it has only two
      // labels; that kind then gets no line.
      if (part.vertices == 0) return;
      out << title << "mean " << formatted("%.3g", part.mean) << ", 95% " << formatted("%.3g", part.p95) << ", max "
          << formatted("%.3g", part.max) << " over " << part.vertices - part.farVertices << " vertices";
      if (part.farVertices > 0) out << ", " << part.farVertices << " far";
      out << '\n';
    };
    apart("  two labels      ", offsets.twoLabels);
    apart("  junctions       ", offsets.junctions);
  }
  if (figures.improved) {
    const ImprovementStats& i = figures.improvement;
    out << "improvement       " << i.roundsRun << (i.roundsRun == 1 ? " round: " : " rounds: ") << i.vertexMoves
        << " vertex moves, " << i.flips23 << " 2-3 flips, " << i.edgeRemovals << " edge removals";
    // The repairs after the rounds, named only where they were made.
    if (i.collapses > 0) out << ", " << i.collapses << (i.collapses == 1 ? " edge collapse" : " edge collapses");
    if (i.sliversRelabelled > 0) {
      out << ", " << i.sliversRelabelled << (i.sliversRelabelled == 1 ? " sliver" : " slivers") << " relabelled";
    }
    out << ";\n"
        << "                  dihedral angles " << formatted("%.2f", i.minDihedralBefore) << " to "
        << formatted("%.2f", i.maxDihedralBefore) << " degrees before, " << formatted("%.2f", i.minDihedralAfter)
        << " to " << formatted("%.2f", i.maxDihedralAfter) << " after (every label)\n";
  } else {
    out << "improvement       off\n";
  }
  // The loop below includes the bin lastUsedBin returns, so an empty histogram has to be kept out:
  // it would read element 0. A histogram of zeros prints just the row 0 - 5.
  if (!q.smallestAngleHistogram.empty()) {
    out << "smallest dihedral angle per tet:\n";
    const size_t last = lastUsedBin(q.smallestAngleHistogram);
    for (size_t b = 0; b <= last; ++b) {
      // Multiplying by the double constant makes both bounds doubles, as %f requires. Bin 2 gives
      // "10 - 15".
      std::snprintf(line, sizeof line, "  %5.0f - %3.0f degrees %12lld\n", b * kHistogramBinDegrees,
                    (b + 1) * kHistogramBinDegrees, q.smallestAngleHistogram[b]);
      out << line;
    }
  }
  out << "time per stage:\n";
  for (const StageTime& stage : figures.stages) {
    std::snprintf(line, sizeof line, "  %-16s %9.2f s\n", stage.name.c_str(), stage.seconds);
    out << line;
  }
  // Printed from totalSeconds, not added up from the rows above, so the two need not agree
  // exactly.
  std::snprintf(line, sizeof line, "  %-16s %9.2f s\n", "total", figures.totalSeconds);
  out << line;
  return out.str();
}

// Writes the JSON by hand, so commas are part of the literals: a new member has to go before
// total_seconds, which ends without one. Doubles pass through jsonNumber and text through
// jsonString to keep the output valid for NaN, infinities and special characters.
std::string formatJsonReport(const RunFigures& figures) {
  const QualityReport& q = figures.quality;
  std::ostringstream out;
  out << "{\n";
  out << "  \"input\": " << jsonString(figures.input) << ",\n";
  out << "  \"output\": " << jsonString(figures.output) << ",\n";
  out << "  \"world_frame\": " << jsonString(figures.worldFrame) << ",\n";
  out << "  \"cell_size\": " << jsonNumber(figures.cellSize) << ",\n";
  out << "  \"grading\": " << (figures.grading ? "true" : "false") << ",\n";
  // Both size limits are absent, not null, in a uniform run, so a script has to read "grading"
  // first. The calibration object below is likewise written only when there was a calibration.
  if (figures.grading) out << "  \"maximum_cell_size\": " << jsonNumber(figures.maximumCellSize) << ",\n";
  if (figures.grading) out << "  \"minimum_cell_size\": " << jsonNumber(figures.minimumCellSize) << ",\n";
  if (!figures.calibration.offsets.empty()) {
    out << "  \"calibration\": {\"rounds\": " << figures.calibration.rounds
        << ", \"worst_percent_before\": " << jsonNumber(figures.calibration.worstBefore)
        << ", \"worst_percent_after\": " << jsonNumber(figures.calibration.worstAfter) << "},\n";
  }
  out << "  \"labels\": [";
  for (size_t i = 0; i < figures.labels.size(); ++i) {
    const LabelFigures& label = figures.labels[i];
    // The separator goes before each element, which avoids a trailing comma, forbidden in JSON.
    // With no labels the array holds only a line break and is still valid.
    out << (i == 0 ? "\n" : ",\n");
    out << "    {\"label\": " << label.label << ", \"outside\": " << (label.outside ? "true" : "false")
        << ", \"voxels\": " << label.voxels << ", \"voxel_volume\": " << jsonNumber(label.voxelVolume);
    // An outside label ends after its voxel volume. Scripts must look at "outside" before they
    // read tets, volumes or component figures.
    if (!label.outside) {
      out << ", \"tets\": " << label.tets << ", \"mesh_volume\": " << jsonNumber(label.meshVolume)
          << ", \"difference_percent\": " << jsonNumber(volumeDifferencePercent(label))
          << ", \"image_components\": " << label.imageComponents << ", \"mesh_components\": " << label.meshComponents;
      // Starts with a comma, so it can only follow another member of the same object. Unlike
      // componentList it writes the full list, and an empty one becomes [].
      const auto list = [&out](const char* key, const std::vector<int64_t>& voxels) {
        out << ", \"" << key << "\": [";
        for (size_t c = 0; c < voxels.size(); ++c) out << (c == 0 ? "" : ", ") << voxels[c];
        out << "]";
      };
      list("lost_component_voxels", label.lostComponentVoxels);
      list("split_component_voxels", label.splitComponentVoxels);
      list("contact_split_component_voxels", label.contactSplitComponentVoxels);
      list("merged_component_voxels", label.mergedComponentVoxels);
      out << ", \"lost_leaving_pieces\": " << label.lostLeavingPieces
          << ", \"stray_mesh_components\": " << label.strayMeshComponents;
    }
    out << "}";
  }
  out << "\n  ],\n";
  out << "  \"merged_components\": {\"min_component\": " << figures.minComponent
      << ", \"components\": " << figures.mergedComponents << ", \"voxels\": " << figures.mergedVoxels << "},\n";
  // The flag separates a run that had relabelling off from one that found no pieces; both have
  // pieces 0.
  out << "  \"stray_pieces\": {\"relabelled\": " << (figures.strayPiecesRelabelled ? "true" : "false")
      << ", \"pieces\": " << figures.strayPieces << ", \"tets\": " << figures.strayPieceTets
      << ", \"bridges\": " << figures.bridges.made << ", \"bridge_tets\": " << figures.bridges.tets
      << ", \"cuts\": " << figures.cuts.made << ", \"cut_tets\": " << figures.cuts.tets << "},\n";
  out << "  \"warnings\": [";
  for (size_t w = 0; w < figures.warnings.size(); ++w) out << (w == 0 ? "" : ", ") << jsonString(figures.warnings[w]);
  out << "],\n";
  out << "  \"tet_count\": " << q.tetCount << ",\n";
  out << "  \"vertex_count\": " << q.vertexCount << ",\n";
  out << "  \"min_dihedral\": " << jsonNumber(q.minDihedral) << ",\n";
  out << "  \"max_dihedral\": " << jsonNumber(q.maxDihedral) << ",\n";
  out << "  \"inverted_count\": " << q.invertedCount << ",\n";
  out << "  \"zero_volume_count\": " << q.zeroVolumeCount << ",\n";
  const InterfaceDistances& offsets = figures.quality.interfaceDistance;
  // The object is left open here: the two apartJson calls add nested objects, each beginning with
  // its own comma, and the brace is closed after them.
  out << "  \"interface_offset\": {\"vertices\": " << offsets.vertices << ", \"far_vertices\": " << offsets.farVertices
      << ", \"far_limit\": " << jsonNumber(offsets.farLimit) << ", \"mean\": " << jsonNumber(offsets.mean) << ", \"p95\": " << jsonNumber(offsets.p95)
      << ", \"max\": " << jsonNumber(offsets.max);
  auto apartJson = [&out](const char* key, const OffsetFigures& part) {
    out << ", \"" << key << "\": {\"vertices\": " << part.vertices << ", \"far_vertices\": " << part.farVertices
        << ", \"mean\": " << jsonNumber(part.mean) << ", \"p95\": " << jsonNumber(part.p95)
        << ", \"max\": " << jsonNumber(part.max) << "}";
  };
  apartJson("two_labels", offsets.twoLabels);
  apartJson("junctions", offsets.junctions);
  out << "},\n";
  if (figures.improved) {
    const ImprovementStats& i = figures.improvement;
    out << "  \"improvement\": {\"rounds\": " << i.roundsRun << ", \"vertex_moves\": " << i.vertexMoves
        << ", \"flips23\": " << i.flips23 << ", \"edge_removals\": " << i.edgeRemovals
        << ", \"min_dihedral_before\": " << jsonNumber(i.minDihedralBefore)
        << ", \"max_dihedral_before\": " << jsonNumber(i.maxDihedralBefore)
        << ", \"min_dihedral_after\": " << jsonNumber(i.minDihedralAfter)
        << ", \"max_dihedral_after\": " << jsonNumber(i.maxDihedralAfter)
        << ", \"inverted_before\": " << i.invertedBefore << ", \"inverted_after\": " << i.invertedAfter << "},\n";
  } else {
    // The key is kept with null when improvement was off, so scripts can test its value without
    // checking that it exists.
    out << "  \"improvement\": null,\n";
  }
  // The width is written with the counts so that a reader can place them: count k covers k to k +
  // 1 times bin_degrees. All bins are written, including the empty ones at the end that the table
  // drops.
  out << "  \"smallest_angle_histogram\": {\"bin_degrees\": " << jsonNumber(kHistogramBinDegrees) << ", \"counts\": [";
  for (size_t b = 0; b < q.smallestAngleHistogram.size(); ++b) {
    out << (b == 0 ? "" : ", ") << q.smallestAngleHistogram[b];
  }
  out << "]},\n";
  out << "  \"stages\": [";
  for (size_t s = 0; s < figures.stages.size(); ++s) {
    out << (s == 0 ? "\n" : ",\n") << "    {\"name\": " << jsonString(figures.stages[s].name)
        << ", \"seconds\": " << jsonNumber(figures.stages[s].seconds) << "}";
  }
  out << "\n  ],\n";
  // The last member, hence no comma after it.
  out << "  \"total_seconds\": " << jsonNumber(figures.totalSeconds) << "\n";
  out << "}\n";
  return out.str();
}
