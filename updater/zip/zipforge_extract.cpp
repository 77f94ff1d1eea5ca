// zipforge_extract ARCHIVE FOLDER [MASK]: extracts the members that MASK
// selects (default "*") into FOLDER as ZipForge1 does in the updaters, with
// the updaters' search attributes. A member that fails is reported on
// standard error and stops the extraction (exit code 2). On Windows it also
// prints the process's peak working set, which the bench reads.
#include <cstdio>
#include <string>

#include "errors.h"
#include "zip_platform.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#endif

namespace {

class CountingPrompt : public FailurePrompt {
 public:
  int failures = 0;
  FailureAction Ask(const Text& text) override {
    ++failures;
    std::fprintf(stderr, "%s\n", ToUtf8(text).c_str());
    return FailureAction::Abort;
  }
};

Text Arg(const char* s) { return FromUtf8(s); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: zipforge_extract ARCHIVE FOLDER [MASK]\n");
    return 64;
  }
  auto prompt = std::make_unique<CountingPrompt>();
  CountingPrompt& counted = *prompt;
  PlatformZipForge zip(std::move(prompt));
  zip.FileName = Arg(argv[1]);
  zip.BaseDir = Arg(argv[2]);
  int rc = 0;
  try {
    zip.OpenArchive();
    zip.ExtractFiles(argc == 4 ? Arg(argv[3]) : Text(u"*"), 10431, u"");
    zip.CloseArchive();
    std::printf("extracted %zu files\n", zip.ExtractedFiles().size());
    if (counted.failures) rc = 2;
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
    std::printf("peak working set %llu bytes\n", static_cast<unsigned long long>(pmc.PeakWorkingSetSize));
#endif
  return rc;
}
