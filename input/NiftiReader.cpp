// The NIfTI reader (.nii and .nii.gz, NIfTI-1 and NIfTI-2): the header and the samples are read
// here with zlib, checked with our own messages before anything large is allocated, and the NIfTI
// C library turns the header into the world transform. Its file functions are not used: they
// print on standard error and look for the data under other names.
#include <nifti2_io.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "input/LabelVolumeDetail.h"

namespace Quarvel::detail {

namespace {

struct ImageDeleter {
  void operator()(nifti_image* image) const { nifti_image_free(image); }
};
using ImagePointer = std::unique_ptr<nifti_image, ImageDeleter>;

bool endsWithGz(const std::string& path) { return endsWithIgnoringCase(path, ".gz"); }

// The NIfTI type codes that can hold labels, and their sample types.
bool sampleTypeOf(int datatype, SampleType& type) {
  switch (datatype) {
    case NIFTI_TYPE_INT8:
      type = SampleType::Int8;
      return true;
    case NIFTI_TYPE_UINT8:
      type = SampleType::UInt8;
      return true;
    case NIFTI_TYPE_INT16:
      type = SampleType::Int16;
      return true;
    case NIFTI_TYPE_UINT16:
      type = SampleType::UInt16;
      return true;
    case NIFTI_TYPE_INT32:
      type = SampleType::Int32;
      return true;
    case NIFTI_TYPE_UINT32:
      type = SampleType::UInt32;
      return true;
    case NIFTI_TYPE_INT64:
      type = SampleType::Int64;
      return true;
    case NIFTI_TYPE_UINT64:
      type = SampleType::UInt64;
      return true;
    case NIFTI_TYPE_FLOAT32:
      type = SampleType::Float32;
      return true;
    case NIFTI_TYPE_FLOAT64:
      type = SampleType::Float64;
      return true;
    default:
      return false;
  }
}

std::string typeName(int datatype) {
  const char* name = nifti_datatype_string(datatype);
  return name != nullptr ? name : std::to_string(datatype);
}

// The header as stored in the file, in native byte order, whichever NIfTI version it is.
struct RawHeader {
  int version = 0;
  bool swapped = false;  // the file's byte order is not the machine's
  nifti_1_header one;
  nifti_2_header two;
  int64_t dims[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int datatype = 0;
  int64_t dataOffset = 0;
};

// Read here rather than by the library, which prints on standard error for files it cannot use.
RawHeader readRawHeader(const std::string& path) {
  unsigned char bytes[sizeof(nifti_2_header)] = {};
  static_assert(sizeof(nifti_1_header) == 348 && sizeof(nifti_2_header) == 540, "NIfTI header sizes");
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) throw InputError("cannot be opened");
  const int got = gzread(file, bytes, sizeof bytes);
  gzclose(file);
  const auto sizeField = [&](bool swapped) {
    int32_t size;
    std::memcpy(&size, bytes, 4);
    if (swapped) nifti_swap_4bytes(1, &size);
    return size;
  };
  const char* notNifti = "is not a NIfTI file (no NIfTI-1 or NIfTI-2 header)";
  RawHeader header;
  for (bool swapped : {false, true}) {
    const int32_t size = sizeField(swapped);
    if (size == 348 && got >= 348) {
      std::memcpy(&header.one, bytes, 348);
      if (swapped) nifti_swap_as_nifti1(&header.one);
      if (std::memcmp(header.one.magic, "n+1", 4) != 0) {
        throw InputError("is not a single-file NIfTI-1 or NIfTI-2 file (no \"n+1\" or \"n+2\" magic)");
      }
      header.version = 1;
      header.swapped = swapped;
      for (int d = 0; d < 8; ++d) header.dims[d] = header.one.dim[d];
      header.datatype = header.one.datatype;
      if (!(header.one.vox_offset >= 352 && header.one.vox_offset < 9e18f))
        throw InputError("has an invalid data offset");
      header.dataOffset = static_cast<int64_t>(header.one.vox_offset);
      return header;
    }
    if (size == 540 && got >= 540) {
      std::memcpy(&header.two, bytes, 540);
      if (swapped) nifti_swap_as_nifti2(&header.two);
      if (std::memcmp(header.two.magic, "n+2", 4) != 0) {
        throw InputError("is not a single-file NIfTI-1 or NIfTI-2 file (no \"n+1\" or \"n+2\" magic)");
      }
      header.version = 2;
      header.swapped = swapped;
      for (int d = 0; d < 8; ++d) header.dims[d] = header.two.dim[d];
      header.datatype = header.two.datatype;
      if (header.two.vox_offset < 544) throw InputError("has an invalid data offset");
      header.dataOffset = header.two.vox_offset;
      return header;
    }
    if (size == 348 || size == 540) throw InputError("is too short for its NIfTI header");
  }
  throw InputError(notNifti);
}

void checkRawHeader(const RawHeader& header, const MemoryBudget& memoryBudget, std::array<int64_t, 3>& size) {
  const int64_t dimensions = header.dims[0];
  if (dimensions < 1 || dimensions > 7) {
    throw InputError("has an invalid number of dimensions (" + std::to_string(dimensions) + ")");
  }
  for (int64_t d = 1; d <= dimensions; ++d) {
    if (header.dims[d] <= 0) {
      throw InputError("has a zero or negative size (" + std::to_string(header.dims[d]) + ") along axis " +
                       std::to_string(d - 1));
    }
  }
  if (dimensions < 3) throw InputError("is " + std::to_string(dimensions) + "-D, not a 3-D volume");
  for (int64_t d = 4; d <= dimensions; ++d) {
    if (header.dims[d] != 1) {
      throw InputError("is " + std::to_string(dimensions) + "-D with " + std::to_string(header.dims[d]) +
                       " samples along axis " + std::to_string(d - 1) + ", not a 3-D volume");
    }
  }
  SampleType type;
  if (!sampleTypeOf(header.datatype, type)) {
    throw InputError("has sample type " + typeName(header.datatype) + ", which cannot hold labels");
  }
  size = {header.dims[1], header.dims[2], header.dims[3]};
  int bytesPerSample = 0;
  int swapSize = 0;
  nifti_datatype_sizes(header.datatype, &bytesPerSample, &swapSize);
  checkVolumeSize(size, static_cast<uint64_t>(bytesPerSample), memoryBudget);
}

// The header fields that give the voxel geometry, checked before the library turns them into
// matrices: it reads a NaN or non-positive pixdim as 1 without a word, and a non-finite
// quaternion or row would make a matrix of NaN.
template <typename Header>
void checkGeometryFields(const Header& header) {
  const auto finite = [](const auto* values, int count) {
    for (int i = 0; i < count; ++i) {
      if (!std::isfinite(static_cast<double>(values[i]))) return false;
    }
    return true;
  };
  if (header.sform_code > 0) {
    const std::pair<const char*, decltype(&header.srow_x[0])> rows[] = {
        {"srow_x", header.srow_x}, {"srow_y", header.srow_y}, {"srow_z", header.srow_z}};
    for (const auto& [name, row] : rows) {
      if (!finite(row, 4)) throw InputError(std::string("has a non-finite sform (") + name + ")");
    }
    return;
  }
  // The qform and the voxel sizes alone both take the voxel sizes from pixdim[1..3].
  static const char* const kPixdims[3] = {"pixdim[1]", "pixdim[2]", "pixdim[3]"};
  for (int a = 0; a < 3; ++a) {
    const double size = static_cast<double>(header.pixdim[a + 1]);
    if (std::isnan(size)) throw InputError(std::string("has a voxel size of NaN (") + kPixdims[a] + ")");
    if (std::isinf(size)) throw InputError(std::string("has an infinite voxel size (") + kPixdims[a] + ")");
    if (!(size > 0)) {
      throw InputError("has a zero or negative voxel size (" + std::string(kPixdims[a]) + " = " +
                       std::to_string(size) + ")");
    }
  }
  if (header.qform_code > 0) {
    const double quaternion[6] = {header.quatern_b, header.quatern_c, header.quatern_d,
                                  header.qoffset_x, header.qoffset_y, header.qoffset_z};
    if (!finite(quaternion, 6)) throw InputError("has a non-finite qform (quatern_b/c/d or qoffset_x/y/z)");
  }
}

void setGeometry(const nifti_image& image, LabelVolume& volume) {
  if (image.sform_code > 0 || image.qform_code > 0) {
    // sto_xyz and qto_xyz map voxel indices, i.e. voxel centres, to world coordinates.
    const nifti_dmat44& m = image.sform_code > 0 ? image.sto_xyz : image.qto_xyz;
    const int code = image.sform_code > 0 ? image.sform_code : image.qform_code;
    const char* name = nifti_xform_string(code);
    volume.worldFrame = std::string("RAS (NIfTI ") + (image.sform_code > 0 ? "sform" : "qform") + ": " +
                        (name != nullptr ? name : "code " + std::to_string(code)) + ")";
    for (int a = 0; a < 3; ++a) volume.directions[a] = Vector3(m.m[0][a], m.m[1][a], m.m[2][a]);
    volume.origin = Vector3(m.m[0][3], m.m[1][3], m.m[2][3]);
    return;
  }
  // No orientation: the voxel sizes alone, the first voxel centre at 0.
  volume.worldFrame = "voxel sizes only (no orientation in the file)";
  const double s[3] = {std::fabs(image.dx), std::fabs(image.dy), std::fabs(image.dz)};
  for (int a = 0; a < 3; ++a) {
    Vector3 direction(0, 0, 0);
    direction[a] = s[a];
    volume.directions[a] = direction;
  }
  volume.origin = Vector3(0, 0, 0);
}

// The samples in native byte order. Read here rather than by the library, which looks for the
// data under the name ending in .nii first even when given x.nii.gz, and which silently turns
// non-finite floats into 0.
std::vector<unsigned char> readSamples(const std::string& path, const nifti_image& image, bool swapped) {
  const bool compressed = endsWithGz(path);
  const uint64_t dataBytes = static_cast<uint64_t>(image.nvox) * static_cast<uint64_t>(image.nbyper);
  if (!compressed) {
    // An uncompressed file must hold every sample the header announces.
    std::error_code error;
    const uint64_t fileBytes = std::filesystem::file_size(path, error);
    const uint64_t needed = static_cast<uint64_t>(image.iname_offset) + dataBytes;
    if (!error && fileBytes < needed) {
      throw InputError("data are shorter than the header says (" + std::to_string(fileBytes) + " bytes, " +
                       std::to_string(needed) + " needed)");
    }
  }
  std::vector<unsigned char> samples(static_cast<std::size_t>(dataBytes));
  // zlib reads plain files as they are, so one path serves both.
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) throw InputError("cannot be opened");
  uint64_t got = 0;
  bool broken = gzseek(file, static_cast<z_off_t>(image.iname_offset), SEEK_SET) < 0;
  while (!broken && got < dataBytes) {
    const unsigned chunk = static_cast<unsigned>(std::min<uint64_t>(dataBytes - got, 1u << 30));
    const int n = gzread(file, samples.data() + got, chunk);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  // Reading on to the end of the stream makes zlib check its CRC; anything after the samples is
  // ignored, and a stream far longer than the samples is not read to its end.
  if (compressed && got == dataBytes) {
    std::vector<unsigned char> rest(1 << 16);
    uint64_t extra = 0;
    while (extra < dataBytes + (1u << 20)) {
      const int n = gzread(file, rest.data(), static_cast<unsigned>(rest.size()));
      if (n <= 0) break;
      extra += static_cast<uint64_t>(n);
    }
  }
  int status = Z_OK;
  gzerror(file, &status);
  gzclose(file);
  if (got != dataBytes || broken || (status != Z_OK && status != Z_STREAM_END)) {
    throw InputError(compressed ? "compressed data are truncated or corrupt"
                                : "data are shorter than the header says or unreadable");
  }
  int bytesPerSample = 0;
  int swapSize = 0;
  nifti_datatype_sizes(image.datatype, &bytesPerSample, &swapSize);
  if (swapped && swapSize > 1) nifti_swap_Nbytes(image.nvox, swapSize, samples.data());
  return samples;
}

}  // namespace

LabelVolume readNifti(const std::string& path, const MemoryBudget& memoryBudget) {
  nifti_set_debug_level(0);
  LabelVolume volume;
  const RawHeader raw = readRawHeader(path);
  checkRawHeader(raw, memoryBudget, volume.size);

  // The library's conversion gives the transforms (qform from its quaternion, sform rows) without
  // touching the file again.
  // No file name: the library would check its extension and complain on standard error.
  ImagePointer image(raw.version == 1 ? nifti_convert_n1hdr2nim(raw.one, nullptr)
                                      : nifti_convert_n2hdr2nim(raw.two, nullptr));
  if (image == nullptr) throw InputError("is not a valid NIfTI file (its header is inconsistent)");
  if (raw.version == 1) {
    checkGeometryFields(raw.one);
  } else {
    checkGeometryFields(raw.two);
  }
  image->iname_offset = raw.dataOffset;
  if (image->nx != volume.size[0] || image->ny != volume.size[1] || image->nz != volume.size[2] ||
      image->nvox != volume.voxelCount()) {
    throw InputError("is not a valid NIfTI file (its header is inconsistent)");
  }
  SampleType type;
  if (!sampleTypeOf(image->datatype, type)) {
    throw InputError("has sample type " + typeName(image->datatype) + ", which cannot hold labels");
  }
  setGeometry(*image, volume);
  checkGeometry(volume);

  const std::vector<unsigned char> samples = readSamples(path, *image, raw.swapped);
  SampleScaling scaling;
  // A zero slope means "no scaling"; identity scaling needs no arithmetic.
  if (image->scl_slope != 0 && std::isfinite(image->scl_slope) && (image->scl_slope != 1 || image->scl_inter != 0)) {
    scaling.scaled = true;
    scaling.slope = image->scl_slope;
    scaling.intercept = std::isfinite(image->scl_inter) ? image->scl_inter : 0.0;
  }
  collectLabels(samples.data(), type, scaling, volume);
  return volume;
}

}  // namespace Quarvel::detail
