// The NRRD reader (.nrrd, and .nhdr with detached data) over teem: the header first, to check the
// type, the dimensions and the memory before anything large is allocated, then the data. teem
// reports through biff; its messages are taken, freed and shortened, and teem never prints.
#include <bzlib.h>
#include <teem/nrrd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "input/LabelVolumeDetail.h"

namespace Quarvel::detail {

namespace {

struct NrrdDeleter {
  void operator()(Nrrd* nrrd) const { nrrdNuke(nrrd); }
};
struct IoStateDeleter {
  void operator()(NrrdIoState* nio) const { nrrdIoStateNix(nio); }
};
using NrrdPointer = std::unique_ptr<Nrrd, NrrdDeleter>;
using IoStatePointer = std::unique_ptr<NrrdIoState, IoStateDeleter>;

// The innermost line of teem's error (the first cause), without its "[nrrd] function:" prefix.
std::string takeTeemError() {
  char* raw = biffGetDone(NRRD);
  std::string text = raw != nullptr ? raw : "";
  free(raw);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const std::size_t lastLine = text.rfind('\n');
  std::string line = lastLine == std::string::npos ? text : text.substr(lastLine + 1);
  // Lines read "[nrrd] _nrrdFunction: message"; nested keys repeat the bracket.
  while (!line.empty() && line[0] == '[') {
    const std::size_t close = line.find("] ");
    if (close == std::string::npos) break;
    line = line.substr(close + 2);
  }
  const std::size_t colon = line.find(": ");
  if (colon != std::string::npos && line.find(' ') > colon) line = line.substr(colon + 2);
  return line;
}

// Our wording for the teem failures a user meets most; teem's own innermost cause follows.
std::string describeTeemFailure(const std::string& cause, bool readingData, bool compressed) {
  const auto has = [&](const char* word) { return cause.find(word) != std::string::npos; };
  if (has("fopen") || has("couldn't open")) return "detached data file cannot be opened (" + cause + ")";
  // teem reads a negative size as a huge one and reports both as zero.
  if (has("size is zero")) return "has a zero or negative size (" + cause + ")";
  if (readingData) {
    if (compressed) return "compressed data are truncated or corrupt (" + cause + ")";
    return "data are shorter than the header says or unreadable (" + cause + ")";
  }
  return "is not a readable NRRD file (" + cause + ")";
}

// teem stops decoding once it has the samples it expects, so a corrupt stream that still yields
// enough bytes would pass unnoticed; decoding the whole stream checks its CRCs. Reads file from
// its current position (the start of the compressed data) to the end of the stream.
void checkCompressedStream(FILE* file, bool bzip2, uint64_t expectedBytes) {
  const auto fail = [](const std::string& why) {
    throw InputError("compressed data are truncated or corrupt (" + why + ")");
  };
  std::vector<char> input(1 << 16);
  std::vector<char> output(1 << 16);
  uint64_t produced = 0;
  // Beyond this much output a longer stream is accepted without reading it all.
  const uint64_t enough = 2 * expectedBytes + (1u << 20);
  if (bzip2) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) fail("cannot start bzip2");
    int status = BZ_OK;
    while (status != BZ_STREAM_END && produced < enough) {
      if (stream.avail_in == 0) {
        stream.avail_in = static_cast<unsigned>(fread(input.data(), 1, input.size(), file));
        stream.next_in = input.data();
        if (stream.avail_in == 0) break;
      }
      stream.next_out = output.data();
      stream.avail_out = static_cast<unsigned>(output.size());
      status = BZ2_bzDecompress(&stream);
      produced += output.size() - stream.avail_out;
      if (status != BZ_OK && status != BZ_STREAM_END) break;
    }
    BZ2_bzDecompressEnd(&stream);
    if (status != BZ_STREAM_END && produced < enough) fail("bzip2 stream is broken or ends early");
  } else {
    z_stream stream{};
    // 15 + 32: a gzip or zlib header, detected.
    if (inflateInit2(&stream, 15 + 32) != Z_OK) fail("cannot start zlib");
    int status = Z_OK;
    while (status != Z_STREAM_END && produced < enough) {
      if (stream.avail_in == 0) {
        stream.avail_in = static_cast<uInt>(fread(input.data(), 1, input.size(), file));
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        if (stream.avail_in == 0) break;
      }
      stream.next_out = reinterpret_cast<Bytef*>(output.data());
      stream.avail_out = static_cast<uInt>(output.size());
      status = inflate(&stream, Z_NO_FLUSH);
      produced += output.size() - stream.avail_out;
      if (status != Z_OK && status != Z_STREAM_END) break;
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END && produced < enough) fail("gzip stream is broken or ends early");
  }
  if (produced < expectedBytes) {
    fail("expected " + std::to_string(expectedBytes) + " bytes, the stream holds " + std::to_string(produced));
  }
}

void closeDataFile(NrrdIoState& nio) {
  // The header file itself when the data are attached; teem leaves closing it to us.
  if (nio.dataFile != nullptr && nio.dataFile != stdin) fclose(nio.dataFile);
  nio.dataFile = nullptr;
}

bool sampleTypeOf(int nrrdType, SampleType& type) {
  switch (nrrdType) {
    case nrrdTypeChar:
      type = SampleType::Int8;
      return true;
    case nrrdTypeUChar:
      type = SampleType::UInt8;
      return true;
    case nrrdTypeShort:
      type = SampleType::Int16;
      return true;
    case nrrdTypeUShort:
      type = SampleType::UInt16;
      return true;
    case nrrdTypeInt:
      type = SampleType::Int32;
      return true;
    case nrrdTypeUInt:
      type = SampleType::UInt32;
      return true;
    case nrrdTypeLLong:
      type = SampleType::Int64;
      return true;
    case nrrdTypeULLong:
      type = SampleType::UInt64;
      return true;
    case nrrdTypeFloat:
      type = SampleType::Float32;
      return true;
    case nrrdTypeDouble:
      type = SampleType::Float64;
      return true;
    default:
      return false;
  }
}

// The three axes that carry the volume: all of them for 3-D data, and for more axes the ones left
// after dropping axes of size 1 (preferring axes without a space direction, such as a trailing
// component axis).
std::array<unsigned int, 3> volumeAxes(const Nrrd& nrrd) {
  if (nrrd.dim < 3) throw InputError("is " + std::to_string(nrrd.dim) + "-D, not a 3-D volume");
  std::vector<unsigned int> kept;
  for (unsigned int a = 0; a < nrrd.dim; ++a) kept.push_back(a);
  const auto hasDirection = [&](unsigned int a) {
    return nrrd.spaceDim > 0 && std::isfinite(nrrd.axis[a].spaceDirection[0]);
  };
  for (int pass = 0; pass < 2 && kept.size() > 3; ++pass) {
    for (std::size_t i = 0; i < kept.size() && kept.size() > 3;) {
      const unsigned int a = kept[i];
      if (nrrd.axis[a].size == 1 && (pass == 1 || !hasDirection(a))) {
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  if (kept.size() > 3) {
    throw InputError("is " + std::to_string(nrrd.dim) +
                     "-D with more than three axes of size above 1, not a 3-D volume");
  }
  return {kept[0], kept[1], kept[2]};
}

void setGeometry(const Nrrd& nrrd, const std::array<unsigned int, 3>& axes, LabelVolume& volume) {
  volume.origin = Vector3(0, 0, 0);
  if (nrrd.spaceDim > 0) {
    if (nrrd.spaceDim != 3) {
      throw InputError("has a " + std::to_string(nrrd.spaceDim) + "-D space, not a 3-D one");
    }
    for (int a = 0; a < 3; ++a) {
      const double* d = nrrd.axis[axes[a]].spaceDirection;
      if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(d[2])) {
        throw InputError("has no space direction for axis " + std::to_string(axes[a]));
      }
      volume.directions[a] = Vector3(d[0], d[1], d[2]);
    }
    volume.worldFrame = nrrd.space != nrrdSpaceUnknown
                            ? std::string(airEnumStr(nrrdSpace, nrrd.space)) + " (NRRD space)"
                            : "3-D space of the file (NRRD space dimension)";
    // "space origin" is the centre of the first sample; without it the first centre is at 0.
    const double* o = nrrd.spaceOrigin;
    if (std::isfinite(o[0]) && std::isfinite(o[1]) && std::isfinite(o[2])) volume.origin = Vector3(o[0], o[1], o[2]);
    return;
  }
  volume.worldFrame = "voxel spacings only (no orientation in the file)";
  std::vector<std::string> unknown;
  for (int a = 0; a < 3; ++a) {
    const NrrdAxisInfo& axis = nrrd.axis[axes[a]];
    const bool node = axis.center == nrrdCenterNode;
    const std::string name = "axis " + std::to_string(axes[a]);
    double s = axis.spacing;
    const double n = static_cast<double>(axis.size);
    if (std::isinf(s)) throw InputError("has an infinite spacing along " + name + " (spacings)");
    if (s == 0) throw InputError("has a zero spacing along " + name + " (spacings)");
    // The sign of a spacing would mirror the axis, which only space directions can say without
    // doubt; a mesh of the mirror image would look right and be wrong.
    if (s < 0) {
      throw InputError("has a negative spacing (" + std::to_string(s) + ") along " + name +
                       " (spacings); give the axis its direction in \"space directions\" instead");
    }
    if (std::isnan(s) && std::isfinite(axis.min) && std::isfinite(axis.max)) {
      s = (axis.max - axis.min) / (node ? n - 1 : n);
      if (!(s > 0) || !std::isfinite(s)) {
        throw InputError("has axis mins and maxs that give no positive spacing along " + name);
      }
    }
    // "nan", like a missing field, is the format's word for an unknown value.
    if (std::isnan(s)) {
      s = 1.0;
      unknown.push_back(std::to_string(axes[a]));
    }
    Vector3 direction(0, 0, 0);
    direction[a] = s;
    volume.directions[a] = direction;
    // "axis mins" is the first sample for node centring and the edge of the first cell otherwise.
    if (std::isfinite(axis.min)) volume.origin[a] = node ? axis.min : axis.min + 0.5 * s;
  }
  if (!unknown.empty()) {
    std::string axesText;
    for (size_t i = 0; i < unknown.size(); ++i) {
      axesText += (i == 0 ? "" : i + 1 == unknown.size() ? " and " : ", ") + unknown[i];
    }
    volume.warnings.push_back(std::string(unknown.size() > 1 ? "the spacings along axes " : "the spacing along axis ") +
                              axesText + (unknown.size() > 1 ? " are" : " is") + " unknown (nan or not given); 1 is used");
  }
}

// teem takes any first line starting with "NRRD" for its format and leaks memory on the ones that
// are not a version line, so the line is checked here first.
void checkMagic(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) throw InputError("cannot be opened");
  char magic[10] = {};
  const std::size_t got = fread(magic, 1, 10, file);
  fclose(file);
  const bool lineEnds = got >= 9 && (magic[8] == '\n' || (got == 10 && magic[8] == '\r' && magic[9] == '\n'));
  const bool versioned = lineEnds && std::string(magic, 7) == "NRRD000" && magic[7] >= '1' && magic[7] <= '6';
  if (!versioned) throw InputError("is not a NRRD file (it does not start with NRRD0001 to NRRD0006)");
}

// The detached data files a header names ("data file: NAME", "data file: LIST" with one name per
// line after it, or "data file: FORMAT MIN MAX STEP [SUBDIM]"), relative to the header's folder.
// Only the names are read here: teem parses the header again, and opens them, after the check.
std::vector<std::string> detachedDataFiles(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) throw InputError("cannot be opened");
  // A header is text; past this much it is not one worth reading.
  std::string text(1 << 20, '\0');
  text.resize(fread(text.data(), 1, text.size(), file));
  fclose(file);
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const auto located = [&](const std::string& name) { return !name.empty() && name[0] == '/' ? name : folder + name; };
  std::vector<std::string> names;
  std::istringstream lines(text);
  bool listing = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (listing) {
      if (!line.empty()) names.push_back(located(line));
      continue;
    }
    if (line.empty()) break;  // the end of the header
    std::string value;
    for (const char* field : {"data file:", "datafile:"}) {
      if (line.rfind(field, 0) == 0) value = line.substr(std::strlen(field));
    }
    const size_t start = value.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    std::istringstream words(value.substr(start));
    std::string first;
    words >> first;
    if (first == "LIST") {
      listing = true;
    } else if (first.find('%') != std::string::npos) {
      // One integer conversion and nothing else may reach snprintf: the text is the file's.
      const size_t percent = first.find('%');
      const size_t end = first.find_first_not_of("0123456789", percent + 1);
      if (end == std::string::npos || first[end] != 'd' || first.find('%', percent + 1) != std::string::npos ||
          end - percent > 4) {
        continue;
      }
      long low = 0, high = 0, step = 0;
      if (!(words >> low >> high >> step) || step == 0 || (high - low) / step < 0 || (high - low) / step > 100000) continue;
      for (long n = low; step > 0 ? n <= high : n >= high; n += step) {
        char name[4096];
        std::snprintf(name, sizeof name, first.c_str(), static_cast<int>(n));
        names.push_back(located(name));
      }
    } else {
      names.push_back(located(value.substr(start)));
    }
  }
  return names;
}

}  // namespace

LabelVolume readNrrd(const std::string& path, const MemoryBudget& memoryBudget) {
  nrrdStateVerboseIO = 0;
  checkMagic(path);
  // teem opens the data files with the header: a FIFO would block it for good.
  for (const std::string& data : detachedDataFiles(path)) {
    if (data != path) checkRegularFile(data, "detached data file");
  }
  LabelVolume volume;
  bool compressed = false;

  // The header alone: teem also checks here that detached data files can be opened.
  {
    NrrdPointer header(nrrdNew());
    IoStatePointer nio(nrrdIoStateNew());
    nrrdIoStateSet(nio.get(), nrrdIoStateSkipData, AIR_TRUE);
    // Left open at the start of the data, for checking a compressed stream.
    nrrdIoStateSet(nio.get(), nrrdIoStateKeepNrrdDataFileOpen, AIR_TRUE);
    if (nrrdLoad(header.get(), path.c_str(), nio.get()) != 0) {
      throw InputError(describeTeemFailure(takeTeemError(), false, false));
    }
    if (nio->format != nrrdFormatNRRD) throw InputError("is not a NRRD file");
    compressed = nio->encoding == nrrdEncodingGzip || nio->encoding == nrrdEncodingBzip2;
    SampleType type;
    if (!sampleTypeOf(header->type, type)) {
      throw InputError(std::string("has sample type ") + airEnumStr(nrrdType, header->type) +
                       ", which cannot hold labels");
    }
    const std::array<unsigned int, 3> axes = volumeAxes(*header);
    for (unsigned int a = 0; a < header->dim; ++a) {
      if (header->axis[a].size == 0) throw InputError("has an axis of size 0");
    }
    for (int a = 0; a < 3; ++a) volume.size[a] = static_cast<int64_t>(header->axis[axes[a]].size);
    checkVolumeSize(volume.size, nrrdTypeSize[header->type], memoryBudget);
    setGeometry(*header, axes, volume);
    checkGeometry(volume);
    if (compressed && nio->dataFile != nullptr) {
      const uint64_t sampleBytes = static_cast<uint64_t>(volume.voxelCount()) * nrrdTypeSize[header->type];
      const uint64_t skipped = nio->byteSkip > 0 ? static_cast<uint64_t>(nio->byteSkip) : 0;
      try {
        checkCompressedStream(nio->dataFile, nio->encoding == nrrdEncodingBzip2, sampleBytes + skipped);
      } catch (...) {
        closeDataFile(*nio);
        throw;
      }
    }
    closeDataFile(*nio);
  }

  NrrdPointer nrrd(nrrdNew());
  if (nrrdLoad(nrrd.get(), path.c_str(), nullptr) != 0) {
    throw InputError(describeTeemFailure(takeTeemError(), true, compressed));
  }
  SampleType type;
  if (!sampleTypeOf(nrrd->type, type) || nrrd->data == nullptr ||
      nrrdElementNumber(nrrd.get()) != static_cast<size_t>(volume.voxelCount())) {
    throw InputError("changed while it was read");
  }
  collectLabels(nrrd->data, type, SampleScaling{}, volume);
  return volume;
}

}  // namespace Quarvel::detail
