// libFuzzer entry point of the archiver (built with UPDATER_FUZZ; see fuzz.sh).
#include "zip_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ZipFuzzOneInput(data, size);
}
