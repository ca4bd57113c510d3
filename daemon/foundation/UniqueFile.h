#pragma once

#include <cstdio>
#include <memory>

// Owns one stdio stream and closes it on every way out of a scope. A writer that must know
// whether its bytes reached the file flushes and closes it itself: fclose(file.release()).
struct StdioFileClose {
  void operator()(std::FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};
using UniqueFile = std::unique_ptr<std::FILE, StdioFileClose>;
