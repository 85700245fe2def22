// Mesh output files: the .node/.ele pair, the PLY file of material interfaces and the .info
// summary. A file that cannot be written is reported and fails the run's exit status.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <vector>

#include "geometry/OutputFile.h"
#include "mesh/TetMesh.h"

namespace {

// PLY interface colours as fractions of 255, in single precision; each one times 255 truncates
// back to the integer it was made from.
constexpr int kPaletteSize = 12;
constexpr float kPalette[kPaletteSize][3] = {
    {141 / 255.0f, 211 / 255.0f, 199 / 255.0f}, {255 / 255.0f, 255 / 255.0f, 179 / 255.0f},
    {190 / 255.0f, 186 / 255.0f, 218 / 255.0f}, {251 / 255.0f, 128 / 255.0f, 114 / 255.0f},
    {128 / 255.0f, 177 / 255.0f, 211 / 255.0f}, {253 / 255.0f, 180 / 255.0f, 98 / 255.0f},
    {179 / 255.0f, 222 / 255.0f, 105 / 255.0f}, {252 / 255.0f, 205 / 255.0f, 229 / 255.0f},
    {217 / 255.0f, 217 / 255.0f, 217 / 255.0f}, {188 / 255.0f, 128 / 255.0f, 189 / 255.0f},
    {204 / 255.0f, 235 / 255.0f, 197 / 255.0f}, {0 / 255.0f, 0 / 255.0f, 0 / 255.0f},
};

// The channel is scaled in float and truncated toward zero.
int paletteChannel(int entry, int channel) {
  const volatile float scaled = kPalette[entry][channel] * 255.0f;
  return static_cast<int>(scaled);
}

// 2^label1 + 2^label2, each shift taken modulo 32 as the hardware does; unsigned so that two
// shifts by 31 wrap instead of overflowing.
uint32_t materialPairKey(int label1, int label2) {
  return (1u << (static_cast<unsigned>(label1) & 31u)) + (1u << (static_cast<unsigned>(label2) & 31u));
}

void writePosition(std::ofstream& out, const Vertex* v) {
  const Vector3& p = v->root()->pos;
  out << p.x << " " << p.y << " " << p.z << "\n";
}

}  // namespace

void TetMesh::writeNodeEle(const std::string& name, bool verbose, bool writeLabels, bool writeParents) {
  const std::string nodeName = name + ".node";
  if (verbose) std::cout << "Writing mesh node file: " << nodeName << "\n";
  std::ofstream node(nodeName);
  if (node.is_open()) {
    node << "# Node count, 3 dim, no attributes, no boundary markers\n";
    node << verts.size() << " 3  0  0\n";
    node << "\n";
    for (size_t i = 0; i < verts.size(); ++i) {
      node << (i + 1) << " ";
      writePosition(node, verts[i]);
    }
  }
  Quarvel::closeOutputFile(node, nodeName);

  const std::string eleName = name + ".ele";
  if (verbose) std::cout << "Writing mesh ele file: " << eleName;
  std::ofstream ele(eleName);
  if (ele.is_open()) {
    const int attributeCount = (writeLabels ? 1 : 0) + (writeParents ? 1 : 0);
    ele << "# Tet count, verts per tet, attribute count\n";
    ele << tets.size() << " 4 " << attributeCount << "\n";
    ele << "\n";
    for (size_t i = 0; i < tets.size(); ++i) {
      const Tet* t = tets[i];
      ele << (i + 1);
      for (const Vertex* v : t->verts) ele << " " << (v->index + 1);
      if (writeLabels) ele << " " << (static_cast<int>(t->label) + 1);
      if (writeParents) ele << " " << (t->parent + 1);
      ele << "\n";
    }
  }
  Quarvel::closeOutputFile(ele, eleName);
}

void TetMesh::writePly(const std::string& name, bool verbose) {
  const std::string plyName = name + ".ply";
  if (verbose) std::cout << "Writing mesh ply file: " << plyName;

  // Interior faces between two materials, each with the number of its material pair in
  // first-seen order.
  std::vector<const Face*> selected;
  std::vector<int> colours;
  std::vector<uint32_t> pairKeys;
  for (const Face* face : faces) {
    if (face == nullptr || face->tets[1] == -1 || face->tets[0] == -1) continue;
    const int label1 = tets[face->tets[0]]->label;
    const int label2 = tets[face->tets[1]]->label;
    if (label1 == label2) continue;
    const uint32_t key = materialPairKey(label1, label2);
    size_t colour = 0;
    while (colour < pairKeys.size() && pairKeys[colour] != key) ++colour;
    if (colour == pairKeys.size()) pairKeys.push_back(key);
    selected.push_back(face);
    colours.push_back(static_cast<int>(colour));
  }

  std::ofstream ply(plyName);
  if (ply.is_open()) {
    ply << "ply\n";
    ply << "format ascii 1.0\n";
    ply << "element vertex " << 3 * selected.size() << "\n";
    ply << "property float x \n";
    ply << "property float y \n";
    ply << "property float z \n";
    ply << "element face " << selected.size() << "\n";
    ply << "property list uchar int vertex_index\n";
    ply << "property uchar red\n";
    ply << "property uchar green\n";
    ply << "property uchar blue\n";
    ply << "end_header\n";
    // Vertices are not shared between faces: three per face.
    for (const Face* face : selected) {
      for (int c = 0; c < 3; ++c) writePosition(ply, verts[face->verts[c]]);
    }
    for (size_t j = 0; j < selected.size(); ++j) {
      const int entry = colours[j] % kPaletteSize;
      ply << "3 " << 3 * j << " " << 3 * j + 1 << " " << 3 * j + 2 << " " << paletteChannel(entry, 0) << " "
          << paletteChannel(entry, 1) << " " << paletteChannel(entry, 2) << "\n";
    }
    ply << "\n";
  }
  Quarvel::closeOutputFile(ply, plyName);
}

void TetMesh::writeInfo(const std::string& name, bool verbose) {
  const std::string infoName = name + ".info";
  if (verbose) std::cout << "Writing settings file: " << infoName;
  std::ofstream info(infoName);
  if (info.is_open()) {
    info.precision(8);
    info << "min_angle = " << min_angle << "\n";
    info << "max_angle = " << max_angle << "\n";
    info << "tet_count = " << tets.size() << "\n";
    info << "vtx_count = " << verts.size() << "\n";
    info << "mesh time = " << time << "s\n";
  }
  Quarvel::closeOutputFile(info, infoName);
}
