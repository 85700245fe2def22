// libFuzzer target for the NRRD reader: the input is read as an attached .nrrd file and, through a
// detached header in the same folder naming it, as a raw data file.
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::warmUp("warm.nrrd", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 2 2\nencoding: raw\n\nab");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string& folder = fuzzinput::folder();
  // A header of the corpus may name "data.raw" as its detached data file: give it the same bytes.
  fuzzinput::writeFile(folder + "/data.raw", data, size);
  const std::string path = folder + "/input.nrrd";
  fuzzinput::writeFile(path, data, size);
  fuzzinput::readAndCheck(path);
  return 0;
}
