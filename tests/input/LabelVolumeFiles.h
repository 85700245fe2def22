// Small label volumes written in code with teem and the NIfTI library, for the reader tests: every
// NRRD encoding, endian and type, detached headers, and NIfTI-1 and -2 with each world transform.
#pragma once

#include <nifti2_io.h>
#include <teem/nrrd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace inputfiles {

// A 3 x 4 x 5 volume with labels 0, 2, 7 and 9 (label 9 only at voxel (2, 3, 4)), whose label at
// (i, j, k) a reader can check by hand: labelAt(i, j, k).
constexpr std::array<int64_t, 3> kSize = {3, 4, 5};
inline int64_t labelAt(int64_t i, int64_t j, int64_t k) {
  if (i == 2 && j == 3 && k == 4) return 9;
  if (k < 2) return 0;
  return i + j < 3 ? 2 : 7;
}
// Labels 0 to 15 in no pattern, so that compressed data stay long.
inline std::vector<double> noise(size_t count) {
  std::vector<double> values(count);
  uint32_t state = 12345;
  for (double& v : values) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<double>(state >> 28);
  }
  return values;
}

inline std::vector<int64_t> labelGrid() {
  std::vector<int64_t> labels;
  for (int64_t k = 0; k < kSize[2]; ++k)
    for (int64_t j = 0; j < kSize[1]; ++j)
      for (int64_t i = 0; i < kSize[0]; ++i) labels.push_back(labelAt(i, j, k));
  return labels;
}

// Samples of the given teem type holding values, in native order.
inline std::vector<unsigned char> nrrdSamples(int type, const std::vector<double>& values) {
  std::vector<unsigned char> bytes(values.size() * nrrdTypeSize[type]);
  for (std::size_t v = 0; v < values.size(); ++v) {
    unsigned char* at = bytes.data() + v * nrrdTypeSize[type];
    const double x = values[v];
    switch (type) {
      case nrrdTypeChar: {
        int8_t s = static_cast<int8_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case nrrdTypeUChar: {
        uint8_t s = static_cast<uint8_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case nrrdTypeShort: {
        int16_t s = static_cast<int16_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case nrrdTypeUShort: {
        uint16_t s = static_cast<uint16_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case nrrdTypeInt: {
        int32_t s = static_cast<int32_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case nrrdTypeUInt: {
        uint32_t s = static_cast<uint32_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case nrrdTypeLLong: {
        int64_t s = static_cast<int64_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case nrrdTypeULLong: {
        uint64_t s = static_cast<uint64_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case nrrdTypeFloat: {
        float s = static_cast<float>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case nrrdTypeDouble: {
        std::memcpy(at, &x, sizeof x);
        break;
      }
      default:
        throw std::runtime_error("unsupported test type");
    }
  }
  return bytes;
}

struct NrrdOptions {
  int type = nrrdTypeUChar;
  const NrrdEncoding* encoding = nrrdEncodingRaw;
  int endian = airEndianLittle;
  // World frame: space directions and origin (LPS), or else spacings and axis mins.
  bool spaceDirections = true;
  std::array<std::array<double, 3>, 3> directions = {{{0, 0.5, 0}, {-2, 0, 0}, {0, 0, 3}}};
  std::array<double, 3> origin = {10, 20, 30};
  std::array<double, 3> spacings = {0.5, 2, 3};
  bool axisMins = true;
  std::array<double, 3> mins = {1, 2, 3};
  // Extra leading axis of size 1 (a 4-D file).
  bool extraAxis = false;
};

// Writes values (x fastest over size) to path (.nrrd attached, .nhdr detached) with teem.
inline void writeNrrd(const std::string& path, const std::vector<double>& values, const std::array<int64_t, 3>& size,
                      const NrrdOptions& options) {
  std::vector<unsigned char> bytes = nrrdSamples(options.type, values);
  Nrrd* nrrd = nrrdNew();
  size_t sizes[4];
  unsigned int dim = 0;
  if (options.extraAxis) sizes[dim++] = 1;
  for (int a = 0; a < 3; ++a) sizes[dim++] = static_cast<size_t>(size[a]);
  if (nrrdWrap_nva(nrrd, bytes.data(), options.type, dim, sizes) != 0) throw std::runtime_error("nrrdWrap failed");
  if (options.spaceDirections) {
    nrrdSpaceSet(nrrd, nrrdSpaceLeftPosteriorSuperior);
    double directions[4][NRRD_SPACE_DIM_MAX];
    unsigned int a = 0;
    if (options.extraAxis) {
      for (double& c : directions[a]) c = AIR_NAN;
      ++a;
    }
    for (int d = 0; d < 3; ++d, ++a) {
      for (int c = 0; c < 3; ++c) directions[a][c] = options.directions[d][c];
    }
    nrrdAxisInfoSet_nva(nrrd, nrrdAxisInfoSpaceDirection, directions);
    nrrdSpaceOriginSet(nrrd, options.origin.data());
  } else {
    double spacings[4], mins[4];
    unsigned int a = 0;
    if (options.extraAxis) {
      spacings[a] = AIR_NAN;
      mins[a++] = AIR_NAN;
    }
    for (int d = 0; d < 3; ++d, ++a) {
      spacings[a] = options.spacings[d];
      mins[a] = options.axisMins ? options.mins[d] : AIR_NAN;
    }
    nrrdAxisInfoSet_nva(nrrd, nrrdAxisInfoSpacing, spacings);
    nrrdAxisInfoSet_nva(nrrd, nrrdAxisInfoMin, mins);
  }
  // teem writes the samples as they lie in memory and labels them with nio->endian, so data for
  // the other endian are swapped first (text encodings print values and need no swap).
  if (options.endian != airMyEndian() && options.encoding->endianMatters) nrrdSwapEndian(nrrd);
  NrrdIoState* nio = nrrdIoStateNew();
  nio->encoding = options.encoding;
  nio->endian = options.endian;
  const int failed = nrrdSave(path.c_str(), nrrd, nio);
  nrrdIoStateNix(nio);
  nrrdNix(nrrd);
  if (failed != 0) {
    char* message = biffGetDone(NRRD);
    const std::string text = message;
    free(message);
    throw std::runtime_error("nrrdSave failed: " + text);
  }
}

enum class NiftiTransform { Sform, Qform, None };

struct NiftiOptions {
  int datatype = NIFTI_TYPE_UINT8;
  int version = 1;  // 1 or 2
  NiftiTransform transform = NiftiTransform::Sform;
  // Voxel sizes, and the sform's voxel-to-world matrix (its 3 x 3 part has columns of these lengths).
  std::array<double, 3> pixdim = {0.5, 2, 3};
  double sform[3][4] = {{0, -2, 0, 10}, {0.5, 0, 0, 20}, {0, 0, 3, 30}};
  double slope = 0;
  double intercept = 0;
};

// Writes values to path (.nii or .nii.gz) with the NIfTI library.
inline void writeNifti(const std::string& path, const std::vector<double>& values, const std::array<int64_t, 3>& size,
                       const NiftiOptions& options) {
  const int64_t dims[8] = {3, size[0], size[1], size[2], 1, 1, 1, 1};
  nifti_image* image = nifti_make_new_nim(dims, options.datatype, 1);
  if (image == nullptr) throw std::runtime_error("nifti_make_new_nim failed");
  for (std::size_t v = 0; v < values.size(); ++v) {
    void* at = static_cast<unsigned char*>(image->data) + v * static_cast<std::size_t>(image->nbyper);
    const double x = values[v];
    switch (options.datatype) {
      case NIFTI_TYPE_INT8: {
        int8_t s = static_cast<int8_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case NIFTI_TYPE_UINT8: {
        uint8_t s = static_cast<uint8_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case NIFTI_TYPE_INT16: {
        int16_t s = static_cast<int16_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case NIFTI_TYPE_UINT16: {
        uint16_t s = static_cast<uint16_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case NIFTI_TYPE_INT32: {
        int32_t s = static_cast<int32_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case NIFTI_TYPE_UINT32: {
        uint32_t s = static_cast<uint32_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case NIFTI_TYPE_INT64: {
        int64_t s = static_cast<int64_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case NIFTI_TYPE_UINT64: {
        uint64_t s = static_cast<uint64_t>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case NIFTI_TYPE_FLOAT32: {
        float s = static_cast<float>(x);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case NIFTI_TYPE_FLOAT64: {
        std::memcpy(at, &x, sizeof x);
        break;
      }
      default:
        break;  // other types keep their zero fill
    }
  }
  image->dx = image->pixdim[1] = options.pixdim[0];
  image->dy = image->pixdim[2] = options.pixdim[1];
  image->dz = image->pixdim[3] = options.pixdim[2];
  image->scl_slope = options.slope;
  image->scl_inter = options.intercept;
  nifti_dmat44 m;
  std::memset(&m, 0, sizeof m);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m.m[r][c] = options.sform[r][c];
  m.m[3][3] = 1;
  image->qform_code = 0;
  image->sform_code = 0;
  if (options.transform == NiftiTransform::Sform) {
    image->sform_code = NIFTI_XFORM_SCANNER_ANAT;
    image->sto_xyz = m;
    // A different qform, which the reader must not use while the sform code is set.
    image->qform_code = NIFTI_XFORM_SCANNER_ANAT;
    image->quatern_b = image->quatern_c = image->quatern_d = 0;
    image->qoffset_x = image->qoffset_y = image->qoffset_z = -99;
    image->qfac = 1;
  } else if (options.transform == NiftiTransform::Qform) {
    image->qform_code = NIFTI_XFORM_SCANNER_ANAT;
    double dx, dy, dz;
    nifti_dmat44_to_quatern(m, &image->quatern_b, &image->quatern_c, &image->quatern_d, &image->qoffset_x,
                            &image->qoffset_y, &image->qoffset_z, &dx, &dy, &dz, &image->qfac);
    image->dx = image->pixdim[1] = dx;
    image->dy = image->pixdim[2] = dy;
    image->dz = image->pixdim[3] = dz;
  }
  nifti_set_debug_level(0);
  if (options.version == 1) {
    image->nifti_type = NIFTI_FTYPE_NIFTI1_1;
    free(image->fname);
    free(image->iname);
    image->fname = strdup(path.c_str());
    image->iname = strdup(path.c_str());
    nifti_image_write(image);
  } else {
    // This library version writes no header for NIfTI-2 images; write its converted header, the
    // empty extension flag and the samples ourselves.
    nifti_2_header header;
    if (nifti_convert_nim2n2hdr(image, &header) != 0) throw std::runtime_error("nifti_convert_nim2n2hdr failed");
    header.vox_offset = 544;
    std::memcpy(header.magic, "n+2\0\r\n\032\n", 8);
    const bool compressed = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    znzFile file = znzopen(path.c_str(), "wb", compressed ? 1 : 0);
    if (znz_isnull(file)) throw std::runtime_error("cannot write " + path);
    const char extension[4] = {0, 0, 0, 0};
    znzwrite(&header, sizeof header, 1, file);
    znzwrite(extension, 4, 1, file);
    znzwrite(image->data, static_cast<size_t>(image->nbyper), static_cast<size_t>(image->nvox), file);
    znzclose(file);
  }
  nifti_image_free(image);
}

}  // namespace inputfiles
