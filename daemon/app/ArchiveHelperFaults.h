// Faults of the archive helper's test build: an archive that holds one of the markers makes the
// helper crash, allocate without end or spin, as a decoder broken by a hostile file would.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <csignal>
#include <new>
#include <string>
#include <vector>

#include "scanner/archives/ArchiveToolRequest.h"

inline bool fileHoldsMarker(const char* path, const char* marker) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string bytes(1 << 20, '\0');
  const ssize_t n = read(fd, bytes.data(), bytes.size());
  close(fd);
  return n > 0 && memmem(bytes.data(), static_cast<size_t>(n), marker, strlen(marker)) != nullptr;
}

// The code the request ends with when a fault ended it by itself; 0 otherwise.
inline int32_t injectArchiveHelperFaults(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    if (fileHoldsMarker(argv[i], "VEXO-HELPER-FAULT:crash")) {
      // Past any handler a sanitizer installed: the helper dies of the signal itself.
      std::signal(SIGSEGV, SIG_DFL);
      std::raise(SIGSEGV);
    }
    if (fileHoldsMarker(argv[i], "VEXO-HELPER-FAULT:allocate")) {
      // As the engine does, running out of memory ends the operation with its code. The
      // limit is on address space, so the blocks are touched once each, not filled: a
      // gigabyte written takes seconds on a loaded machine and proves nothing more.
      std::vector<char*> blocks;
      try {
        for (;;) {
          char* block = new char[1 << 24];
          block[0] = 1;
          blocks.push_back(block);
        }
      } catch (const std::bad_alloc&) {
        for (char* block : blocks) delete[] block;
        return kArchiveNoMemory;
      }
    }
    if (fileHoldsMarker(argv[i], "VEXO-HELPER-FAULT:spin")) {
      for (;;) asm volatile("");
    }
  }
  return 0;
}
