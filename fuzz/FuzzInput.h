// What the reader fuzz targets share: each input lands in a private temporary folder under the
// name the reader dispatches on, and is read with a memory budget small enough for the fuzzer.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input/LabelVolume.h"
#include "input/LabelVolumeDetail.h"

namespace fuzzinput {

// Headers may announce any size; past this estimate the reader must refuse before allocating.
constexpr uint64_t kMemoryBudget = 256u << 20;

inline const std::string& folder() {
  static const std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/quarvel-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return path;
}

inline void writeFile(const std::string& path, const uint8_t* data, std::size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

// Standard error goes to this file while a reader runs: readers must never print.
inline int errorCapture() {
  static const int descriptor = [] {
    const std::string path = folder() + "/stderr.txt";
    FILE* file = std::fopen(path.c_str(), "w+");
    if (file == nullptr) std::abort();
    return fileno(file);
  }();
  return descriptor;
}

inline void readQuietly(const std::string& path);

// Reads the file; an InputError is the expected answer to a bad file, anything else escapes, and
// so does anything printed on standard error.
inline void readAndCheck(const std::string& path) {
  std::fflush(stderr);
  const int saved = dup(2);
  const int capture = errorCapture();
  if (ftruncate(capture, 0) != 0 || lseek(capture, 0, SEEK_SET) != 0) std::abort();
  dup2(capture, 2);
  readQuietly(path);
  std::fflush(stderr);
  const off_t printed = lseek(capture, 0, SEEK_END);
  dup2(saved, 2);
  close(saved);
  if (printed > 0) {
    std::fprintf(stderr, "a reader printed %lld bytes on standard error (see %s/stderr.txt)\n",
                 static_cast<long long>(printed), folder().c_str());
    std::abort();
  }
}

inline void readQuietly(const std::string& path) {
  try {
    const Quarvel::LabelVolume volume = Quarvel::detail::readLabelVolume(path, kMemoryBudget);
    // What callers rely on.
    if (volume.materialOf.size() != static_cast<std::size_t>(volume.voxelCount())) std::abort();
    if (volume.labelValues.empty() || volume.labelValues.size() > static_cast<std::size_t>(Quarvel::kMaxLabels))
      std::abort();
    for (uint8_t m : volume.materialOf) {
      if (m >= volume.labelValues.size()) std::abort();
    }
    if (!(volume.voxelVolume() > 0)) std::abort();
  } catch (const Quarvel::InputError&) {
  }
}

// Sets up, before fuzzing starts, what lives for the whole process (the folder, the capture file,
// teem's error registry), so that libFuzzer can keep checking every single input for leaks.
inline void warmUp(const std::string& fileName, const char* badContent) {
  const std::string path = folder() + "/" + fileName;
  writeFile(path, reinterpret_cast<const uint8_t*>(badContent), std::strlen(badContent));
  readAndCheck(path);
}

}  // namespace fuzzinput
