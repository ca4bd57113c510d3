#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "foundation/TextEncoding.h"
#include "signatures/SignatureBundle.h"

// One open entry stream of a bundle being built from, closed with its scope.
class OpenEntry {
 public:
  OpenEntry(SignatureBundle& bundle, const std::string& name, bool lineCache)
      : bundle_(bundle), stream_(bundle.openEntry(name)) {
    if (stream_ && lineCache) bundle_.setCacheLimit(1, stream_);
  }
  ~OpenEntry() {
    if (stream_) bundle_.closeEntry(stream_);
  }
  OpenEntry(const OpenEntry&) = delete;
  OpenEntry& operator=(const OpenEntry&) = delete;

  explicit operator bool() const { return stream_ != nullptr; }
  BundleEntryStream* stream() const { return stream_; }
  BundleEntryStream* release() { return std::exchange(stream_, nullptr); }

  // The size by seeking to the end, taking the position and seeking back.
  int64_t size() {
    bundle_.seek(stream_, 0, SEEK_END);
    const int64_t size = bundle_.tell(stream_);
    bundle_.seek(stream_, 0, SEEK_SET);
    return size < 0 ? 0 : size;
  }

  // The whole entry; false on a short read.
  bool readAll(std::string& bytes) {
    const int64_t total = size();
    bytes.assign(static_cast<size_t>(total), '\0');
    if (total == 0) return true;
    return bundle_.read(bytes.data(), 1, bytes.size(), stream_) == bytes.size();
  }

  // Every line, each read with room for the whole entry (an entry is at most 2 GiB), so a line
  // comes back whole.
  template <class Visit>
  void forEachLine(Visit visit) {
    std::vector<char> buffer = wholeEntryBuffer();
    if (buffer.empty()) return;
    while (bundle_.readLine(buffer.data(), static_cast<int>(buffer.size()), stream_)) visit(buffer.data());
  }

  // The first line, read as forEachLine reads it; "" when there is none.
  std::string firstLine() {
    std::vector<char> buffer = wholeEntryBuffer();
    if (buffer.empty() || !bundle_.readLine(buffer.data(), static_cast<int>(buffer.size()), stream_)) return {};
    return buffer.data();
  }

 private:
  // Room for the whole entry and a terminator; empty for an empty entry.
  std::vector<char> wholeEntryBuffer() {
    const int64_t total = size();
    if (total <= 0) return {};
    return std::vector<char>(static_cast<size_t>(std::min<int64_t>(total + 1, INT_MAX)));
  }

  SignatureBundle& bundle_;
  BundleEntryStream* stream_;
};

// Ends at the first byte below 0x20 or from 0x80 up.
inline std::string cutAtControl(const char* text) {
  size_t length = 0;
  while (text[length] && static_cast<signed char>(text[length]) >= 0x20) ++length;
  return std::string(text, length);
}

// A white-list or option line: cut at a control byte, trailing spaces removed, from UTF-8.
inline bool sideFileLine(const char* text, std::wstring& line) {
  std::string cut = cutAtControl(text);
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  if (cut.empty()) return false;
  line = fromUtf8(cut);
  return true;
}
