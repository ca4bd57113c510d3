#pragma once

#include "common/BoundedCommand.h"
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/TempDir.h"

inline bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return bytes;
  uint8_t chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(file);
  return bytes;
}

inline std::string hexLower(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// First word printed by a command (as md5sum prints the digest); empty when it can't run.
inline std::string firstWordOf(const std::string& command) {
  std::string out;
  FILE* pipe = popen(boundedCommand(command).c_str(), "r");
  if (!pipe) return out;
  int c;
  while ((c = std::fgetc(pipe)) != EOF && c != ' ' && c != '\n') out += static_cast<char>(c);
  while (std::fgetc(pipe) != EOF) {
  }
  pclose(pipe);
  return out;
}

// Calls reader on every proper prefix of bytes, written as a file of its own and opened for
// reading; returns the lengths at which the reader did not refuse.
inline std::vector<size_t> prefixesAccepted(const std::string& path, const std::vector<uint8_t>& bytes,
                                            const std::function<bool(FILE*)>& reader) {
  std::vector<size_t> accepted;
  for (size_t length = 0; length < bytes.size(); ++length) {
    // A fresh name per prefix: rewriting one file in place makes some file systems flush it.
    const std::string name = path + "." + std::to_string(length);
    writeBytes(name, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(length)));
    FILE* file = std::fopen(name.c_str(), "rb");
    if (file) {
      if (reader(file)) accepted.push_back(length);
      std::fclose(file);
    }
    ::unlink(name.c_str());
  }
  return accepted;
}

// Pseudo-random bytes, the same for the same seed.
inline std::vector<uint8_t> patternBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}
