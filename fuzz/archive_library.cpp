// Feeds damaged archives to the 7-Zip plug-in library as the archive helper drives it: the
// format detection and chain opening, a listing, then an extraction into a scratch folder, under
// tight bounds on time, bytes and members. Whatever the input, the folder may then hold plain
// files and folders only. Without the library installed every input is a no-op.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/FileHelpers.h"
#include "foundation/UniqueFd.h"
#include "scanner/archives/SevenZipInProcess.h"

// The helper runs the library inside a 1 GiB address space, where a damaged header that claims
// a 4 GiB dictionary simply fails to allocate and the archive is reported unreadable. Under the
// sanitizer the address space is not bounded, so one allocation is bounded instead and fails the
// same way; otherwise libFuzzer would stop on the claim as if it were a leak of ours.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=512"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const SevenZip::Library* library = SevenZip::Library::get();
  if (!library) return 0;
  // A folder per input, gone before the next one: libFuzzer may end the process without
  // running exit handlers.
  char pattern[] = "/tmp/vexo-fuzz-7z-XXXXXX";
  if (!mkdtemp(pattern)) return 0;
  const std::string root = pattern;
  const std::string archive = root + "/input.bin";
  const std::string folder = root + "/out";
  ArchiveLimits limits;
  limits.maxExtractedBytes = 4 << 20;
  limits.maxEntries = 4096;
  limits.timeLimitMilliseconds = 2000;
  {
    const UniqueFd out(open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.valid() && mkdir(folder.c_str(), 0700) == 0 && write(out.get(), data, size) == static_cast<ssize_t>(size)) {
      const UniqueFd in(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
      const UniqueFd into(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const UniqueFd beside(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (in.valid() && into.valid() && beside.valid()) {
        SevenZip::InProcess::list(*library, in.get(), beside.get(), archive, limits);
        SevenZip::InProcess::extract(*library, in.get(), beside.get(), archive, into.get(), limits);
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
          struct stat st {};
          if (lstat(it->path().c_str(), &st) != 0) continue;
          if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) __builtin_trap();
          if (S_ISREG(st.st_mode) && st.st_nlink != 1) __builtin_trap();
        }
      }
    }
  }
  removeRecursive(root);
  return 0;
}
