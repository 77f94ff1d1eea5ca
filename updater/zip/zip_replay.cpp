// Runs fuzz inputs through the archiver without libFuzzer, so that every
// input the fuzzer found (a crash, or a seed) can be replayed as a test, under
// the sanitizers of an UPDATER_SANITIZE build.
// Usage: zip_replay FILE_OR_FOLDER...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "zip_fuzz_target.h"

namespace fs = std::filesystem;

static void Replay(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ZipFuzzOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

int main(int argc, char** argv) {
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    fs::path arg(argv[i]);
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg))
        if (entry.is_regular_file()) Replay(entry.path()), ++count;
    } else {
      Replay(arg), ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return count ? 0 : 1;
}
