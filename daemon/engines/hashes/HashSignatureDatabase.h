#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/UniqueFile.h"

class PeParser;

// The hash signatures a file engine holds next to its byte-pattern matcher: an MD5 (optionally
// confirmed by a SHA-1) of a whole file or of one PE section, the byte size that was hashed and
// the signature id. Only data whose size occurs in the set is hashed; the MD5's first word is
// looked up in a sorted in-memory index and candidates are confirmed against the records, which
// stay on disk in "_hc.dat". "_mc.dat" holds the index and the sizes.
//
// Filled and saved on the loader's thread; afterwards read-only, and match may run on many scan
// threads at once.
class HashSignatureDatabase {
 public:
  static constexpr std::int32_t kDefaultGrowthStep = 1000000;
  static constexpr std::uint32_t kFormatVersion = 4;
  static constexpr std::uint32_t kRecordSize = 44;
  static constexpr std::uint32_t kRecordFileHeader = 8;

  explicit HashSignatureDatabase(std::int32_t growthStep);
  ~HashSignatureDatabase();
  HashSignatureDatabase(const HashSignatureDatabase&) = delete;
  HashSignatureDatabase& operator=(const HashSignatureDatabase&) = delete;

  void setPath(const std::string& path);
  void setWriteThrough();
  bool exists() const;
  bool create();
  bool addHash(std::int32_t id, const std::uint8_t md5[16], std::uint32_t size, const std::uint8_t* sha1 = nullptr);
  bool addHashText(std::int32_t id, std::string_view md5Text, std::string_view sizeText);
  void save();
  bool load();

  // Ids of the signatures that match the whole file or, given a parsed image of the same bytes,
  // one of its sections, in the order they were found. The size is 64-bit: a file of 2 GiB or
  // more is hashed whole; one past 4 GiB cannot carry a whole-file signature (sizes on disk are
  // 32-bit), so it is only hashed in learn mode.
  std::vector<std::int32_t> match(const std::uint8_t* data, std::uint64_t fileSize, const PeParser* pe, bool learn,
                                  const std::atomic<std::int32_t>* abort);

  const std::string& recordFileName() const { return recordFileName_; }
  const std::string& indexFileName() const { return indexFileName_; }
  std::int32_t count() const { return static_cast<std::int32_t>(index_.size()); }
  bool writeThrough() const { return writeThrough_; }
  bool finalised() const { return finalised_; }
  std::uint32_t largestSize() const { return largestSize_; }
  bool hasSize(std::uint64_t size) const;

 private:
  struct Record {
    std::uint32_t words[4];  // MD5 bytes 0-15 as little-endian words
    std::uint8_t sha1[20];
    std::int32_t hasSha1;
    std::uint32_t size;
    std::int32_t id;
  };
  using File = UniqueFile;

  static void encodeRecord(const Record& r, std::uint8_t out[kRecordSize]);
  bool sortWriteThroughRecords();
  void writeIndexFile();
  void ensureSaved();
  std::uint32_t lookupKey(const std::uint8_t md5[16]) const;
  void findAndConfirm(const std::uint8_t md5[16], const std::uint8_t* bytes, std::uint64_t length,
                      std::uint64_t hashedSize, std::vector<std::int32_t>& ids) const;

  std::vector<Record> staging_;
  std::vector<std::uint32_t> index_;
  bool finalised_ = false;
  std::uint32_t largestSize_ = 0;
  File recordFile_;
  std::string recordFileName_;
  std::string indexFileName_;
  mutable std::mutex recordMutex_;
  std::mutex saveMutex_;
  std::int32_t growthStep_;
  std::unordered_set<std::uint32_t> sizes_;
  std::atomic<bool> loaded_{false};
  bool writeThrough_ = false;
};
