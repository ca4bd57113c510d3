#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engines/matcher/BinarySignatureMatcher.h"
#include "scanner/core/BufferHit.h"

class MalwareFlagTable;
class NameCache;
class SignatureBundle;
struct BundleEntryStream;

// Scramble keys of the two buffer units; only their low byte is used.
constexpr int32_t kMailBlackListKey = 0x3C;      // "_tbi"
constexpr int32_t kMailBodyBlackListKey = 0x6B;  // "_gts"

// A unit of byte patterns matched against buffers (the e-mail black lists). Next to the
// matcher's files it keeps its side list, the accepted bundle lines scrambled with its key
// byte, so that the matcher can be compiled again when its own files are gone.
class BufferSignatureDatabase {
 public:
  explicit BufferSignatureDatabase(int32_t scrambleKey);
  ~BufferSignatureDatabase();
  BufferSignatureDatabase(const BufferSignatureDatabase&) = delete;
  BufferSignatureDatabase& operator=(const BufferSignatureDatabase&) = delete;

  void setPath(const std::string& unitPath);
  bool exists();
  // The matcher from its files, or compiled again from the side list when they are missing.
  bool load(NameCache& names);
  bool create();
  void save();
  // Compiles the entry's "key:kind,location,pattern" lines and writes every non-empty line to
  // the side list. Reports nothing.
  void loadFromBundle(SignatureBundle& bundle, BundleEntryStream& stream, NameCache& names);
  // One hit per matching signature, in the matcher's order; none when suppress is set. Matches
  // the whole buffer (no stop flag) and only reads the unit.
  std::vector<BufferHit> scanBuffer(const uint8_t* buffer, uint64_t length, NameCache& names,
                                    const MalwareFlagTable& flags, int32_t suppress) const;

  std::unique_ptr<BinarySignatureMatcher> matcher;
  std::string sideListPath;
  const int32_t scrambleKey;

 private:
  uint8_t keyByte() const { return static_cast<uint8_t>(scrambleKey & 0xFF); }
  // False when the line is not "key:kind,location,pattern" or the matcher rejected it.
  bool addSignatureLine(const std::string& line, NameCache& names, bool& isSignature);
};
