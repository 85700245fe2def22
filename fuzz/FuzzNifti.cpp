// libFuzzer target for the NIfTI reader: gzip input is read as .nii.gz, anything else as .nii.
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::warmUp("warm.nii", "not a NIfTI file");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::string path = fuzzinput::folder() + (gzip ? "/input.nii.gz" : "/input.nii");
  fuzzinput::writeFile(path, data, size);
  fuzzinput::readAndCheck(path);
  return 0;
}
