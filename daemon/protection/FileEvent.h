#pragma once

#include <cstdint>
#include <string>

// A file that was written, as a guard saw it; an item of the dispatcher's change queue.
struct FileEvent {
  // The access kind of the write (2, see AccessEvent).
  int32_t kind = 2;
  std::string path;
  // The process that wrote the file.
  int32_t pid = 0;
};
