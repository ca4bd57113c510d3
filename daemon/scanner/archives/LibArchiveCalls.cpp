#include "scanner/archives/LibArchiveCalls.h"

#include <dlfcn.h>

namespace archive_engine {

namespace {

// By its versioned name, as the dynamic linker would have found it at start.
constexpr const char* kLibrary = "libarchive.so.13";

LibArchiveCalls* load() {
  // Never unloaded: its calls stay valid for the life of the process.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  static LibArchiveCalls calls;
  bool complete = true;
#define VEXO_LIBARCHIVE_RESOLVE(name)                                          \
  calls.name = reinterpret_cast<decltype(calls.name)>(::dlsym(handle, #name)); \
  complete = complete && calls.name != nullptr;
  VEXO_LIBARCHIVE_CALLS(VEXO_LIBARCHIVE_RESOLVE)
#undef VEXO_LIBARCHIVE_RESOLVE
  return complete ? &calls : nullptr;
}

}  // namespace

const LibArchiveCalls* loadLibArchive() {
  static const LibArchiveCalls* const loaded = load();
  return loaded;
}

const LibArchiveCalls& libArchive() { return *loadLibArchive(); }

}  // namespace archive_engine
