// Mesh output files: the .node/.ele pair, the PLY file of material interfaces and the .info
// summary. A file that cannot be written is reported and fails the run's exit status.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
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

// Text of one output file, built in memory and handed to the stream in large pieces: formatting
// through the stream costs a sentry and a locale lookup per number, which dominated the writers.
// Numbers come out byte for byte as the stream's default formatting would write them in the
// classic locale: integers in plain decimal, doubles as printf's "%g" with 6 significant digits.
class TextBuffer {
 public:
  explicit TextBuffer(std::ofstream& stream)
      : out(stream), buffer(kFlushSize + kRoom), cursor(buffer.data()), limit(buffer.data() + buffer.size()) {}
  ~TextBuffer() { flush(); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  // Literals are copied with their length known at compile time.
  template <size_t N>
  TextBuffer& operator<<(const char (&s)[N]) {
    return append(s, N - 1);
  }
  TextBuffer& operator<<(char c) { return append(&c, 1); }
  TextBuffer& operator<<(const std::string& s) { return append(s.data(), s.size()); }
  TextBuffer& operator<<(int value) { return appendInteger(value); }
  TextBuffer& operator<<(long value) { return appendInteger(value); }
  TextBuffer& operator<<(unsigned long value) { return appendInteger(value); }
  // to_chars in general form with a precision is defined as printf's %.*g, which is what the
  // stream uses when no float field is set.
  TextBuffer& operator<<(double value) {
    makeRoom(kNumberRoom);
    cursor = formatNumber(cursor, limit, value);
    return *this;
  }
  static char* formatNumber(char* first, char* last, double value) {
    return std::to_chars(first, last, value, std::chars_format::general, kStreamPrecision).ptr;
  }

  // Ends a line; hands the text to the stream once enough has gathered.
  void endLine() {
    append("\n", 1);
    if (cursor - buffer.data() >= static_cast<std::ptrdiff_t>(kFlushSize)) flush();
  }

  void flush() {
    if (cursor == buffer.data()) return;
    out.write(buffer.data(), static_cast<std::streamsize>(cursor - buffer.data()));
    cursor = buffer.data();
  }

 private:
  static constexpr size_t kFlushSize = size_t{1} << 20;
  static constexpr size_t kRoom = 4096;  // slack past the flush size; more than any number needs
  static constexpr size_t kNumberRoom = 64;
  static constexpr int kStreamPrecision = 6;

  void makeRoom(size_t size) {
    if (static_cast<size_t>(limit - cursor) < size) flush();
  }

  TextBuffer& append(const char* s, size_t size) {
    makeRoom(size);
    if (size > static_cast<size_t>(limit - cursor)) {
      // Longer than the whole buffer: straight to the stream.
      out.write(s, static_cast<std::streamsize>(size));
      return *this;
    }
    std::memcpy(cursor, s, size);
    cursor += size;
    return *this;
  }

  template <typename Integer>
  TextBuffer& appendInteger(Integer value) {
    makeRoom(kNumberRoom);
    cursor = std::to_chars(cursor, limit, value).ptr;
    return *this;
  }

  std::ofstream& out;
  std::vector<char> buffer;
  char* cursor;
  char* limit;
};

void writePosition(TextBuffer& out, const Vertex* v) {
  const Vector3& p = v->root()->pos;
  out << p.x << " " << p.y << " " << p.z;
  out.endLine();
}

}  // namespace

Vector3 TetMesh::writtenPosition(const Vector3& p) {
  Vector3 written;
  for (int axis = 0; axis < 3; ++axis) {
    char text[64];
    const char* end = TextBuffer::formatNumber(text, text + sizeof(text), p[axis]);
    std::from_chars(text, end, written[axis]);
  }
  return written;
}

void TetMesh::writeNodeEle(const std::string& name, bool verbose, bool writeLabels, bool writeParents) {
  const std::string nodeName = name + ".node";
  if (verbose) std::cout << "Writing mesh node file: " << nodeName << "\n";
  std::ofstream node(nodeName);
  if (node.is_open()) {
    TextBuffer text(node);
    text << "# Node count, 3 dim, no attributes, no boundary markers\n";
    text << verts.size() << " 3  0  0\n";
    text << "\n";
    for (size_t i = 0; i < verts.size(); ++i) {
      text << (i + 1) << " ";
      writePosition(text, verts[i]);
    }
  }
  Quarvel::closeOutputFile(node, nodeName);

  const std::string eleName = name + ".ele";
  if (verbose) std::cout << "Writing mesh ele file: " << eleName;
  std::ofstream ele(eleName);
  if (ele.is_open()) {
    TextBuffer text(ele);
    const int attributeCount = (writeLabels ? 1 : 0) + (writeParents ? 1 : 0);
    text << "# Tet count, verts per tet, attribute count\n";
    text << tets.size() << " 4 " << attributeCount << "\n";
    text << "\n";
    for (size_t i = 0; i < tets.size(); ++i) {
      const Tet* t = tets[i];
      text << (i + 1);
      for (const Vertex* v : t->verts) text << " " << (v->index + 1);
      if (writeLabels) text << " " << (static_cast<int>(t->label) + 1);
      if (writeParents) text << " " << (t->parent + 1);
      text.endLine();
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
    TextBuffer text(ply);
    text << "ply\n";
    text << "format ascii 1.0\n";
    text << "element vertex " << 3 * selected.size() << "\n";
    text << "property float x \n";
    text << "property float y \n";
    text << "property float z \n";
    text << "element face " << selected.size() << "\n";
    text << "property list uchar int vertex_index\n";
    text << "property uchar red\n";
    text << "property uchar green\n";
    text << "property uchar blue\n";
    text << "end_header\n";
    // Vertices are not shared between faces: three per face.
    for (const Face* face : selected) {
      for (int c = 0; c < 3; ++c) writePosition(text, verts[face->verts[c]]);
    }
    for (size_t j = 0; j < selected.size(); ++j) {
      const int entry = colours[j] % kPaletteSize;
      text << "3 " << 3 * j << " " << 3 * j + 1 << " " << 3 * j + 2 << " " << paletteChannel(entry, 0) << " "
           << paletteChannel(entry, 1) << " " << paletteChannel(entry, 2);
      text.endLine();
    }
    text << "\n";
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
