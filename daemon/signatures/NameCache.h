#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/UniqueFile.h"

// The verdict names of one signature database generation. Each name is stored once while the
// generation is built and known afterwards by its 32-bit id (the offset of its record in the
// concatenated raw blocks). Names are packed into blocks of up to 4 MiB that are compressed into
// the names file; one decompressed block stays in memory for lookups.
//
// Filled on the building thread (no lock); after finish or load the lookups may run on any
// number of threads at once, serialised by the cache's mutex.
class NameCache {
 public:
  static constexpr uint32_t kWhitelistCacheId = 0x7FFFFFFF;
  static constexpr uint32_t kWhitelistSigdbId = 0x7FFFFFFE;
  // Id returned for a name that could not be stored; it reads back as an empty name.
  static constexpr uint32_t kNotStoredId = 0xFFFFFFFF;
  static constexpr uint32_t kBufferSize = 4194304;
  static constexpr uint32_t kMaxBlockFill = kBufferSize - 1;
  static constexpr uint32_t kMaxBlocks = 512;
  static constexpr uint32_t kIndexFileSize = 4108;
  static constexpr uint32_t kMaxNameLength = 512;

  NameCache();
  ~NameCache();
  NameCache(const NameCache&) = delete;
  NameCache& operator=(const NameCache&) = delete;

  // The names file is base + "_nc.dat", the index file base + "_mc.dat".
  void setPath(const std::string& base);
  // Creates the names file with its version and a size word 0.
  bool create();
  // Stores a name and returns its id. "whitelist.cache" and "!!WL" give their reserved ids and
  // store nothing. An "ACC." name with values gains "." + the values joined by '|'; a tag makes
  // the stored text "v2," + tag + "," + name. The stored text is left in name.
  uint32_t addName(std::string& name, const std::string& tag, int count = 0, const uint32_t* values = nullptr);
  // Writes the last block, the names file's size word (0 when any block could not be stored)
  // and the index file. The names file stays open for lookups. Nothing for a loaded cache.
  bool finish();

  bool exists() const;
  // Opens the files of an earlier build read-only; false, with both closed, unless their
  // versions, size words and index are whole and consistent.
  bool load();

  // The stored text of an id, or "" when no block holds it or its block can't be read.
  std::string nameOf(uint32_t id);
  // nameOf, with a "v2,<tag>,<name>" text split into its name (returned) and tag; any other
  // text, including a "v2," text that is not exactly three pieces, is returned whole and the
  // tag is left as it was.
  std::string nameAndTagOf(uint32_t id, std::string& tag);

  bool ok() const { return ok_; }
  const std::string& namesPath() const { return namesPath_; }
  const std::string& indexPath() const { return indexPath_; }
  uint32_t blockCount() const { return blockCount_; }

 private:
  bool writeBlock(const char* failureFormat, const std::string& name);
  bool readBlock(uint32_t block);

  std::string namesPath_;
  std::string indexPath_;
  UniqueFile namesFile_;
  uint64_t namesFileSize_ = 0;  // known after finish or load; lookups never read past it
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t fill_ = 0;
  uint32_t cachedLength_ = 0;  // bytes that the last inflate produced
  bool ok_ = true;
  uint32_t rawSizes_[kMaxBlocks] = {};
  uint32_t fileOffsets_[kMaxBlocks] = {};
  uint32_t blockCount_ = 0;
  int32_t cachedBlock_ = -1;
  uint32_t nextId_ = 0;
  bool loaded_ = false;
  bool finished_ = false;
  std::mutex mutex_;
};
