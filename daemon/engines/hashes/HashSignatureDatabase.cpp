/*
 * Keeps file and section digests in two files and matches data against them. The sorted first MD5
 * words stay in memory, while the rest of each record stays on disk at the same position, so index
 * and record file must keep one order. A set is either built, by setPath, create, addHash and
 * save, or read by load; after that it takes no more hashes. match filters by size, hashes,
 * searches the index and confirms each candidate from disk. saveMutex_ guards the change to the
 * finished state, recordMutex_ the record file's position.
 */
#include "engines/hashes/HashSignatureDatabase.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "foundation/BoundedReader.h"
#include "engines/hashes/HexText.h"
#include "parsers/pe/PeParser.h"
#include "foundation/Md5Digest.h"
#include "foundation/Sha1Digest.h"

namespace {

constexpr const char* kRecordFileSuffix = "_hc.dat";
constexpr const char* kIndexFileSuffix = "_mc.dat";
// Every byte of "_mc.dat" after its two header words is XORed with this key.
constexpr std::uint8_t kIndexScrambleKey = 0xA7;
constexpr std::uint64_t kIndexFileFixedBytes = 24;  // 5 header words + the size count
constexpr std::uint32_t kDefaultFileAlignment = 512;
// The digest contexts take 32-bit lengths; larger data is fed in pieces of this size.
constexpr std::uint64_t kDigestChunk = 1u << 30;

// The context is fed in turns: 2.5 GiB goes in as 1, 1 and 0.5 GiB. Empty data skips the loop and
// gives the digest of no bytes.
void md5Of(const std::uint8_t* data, std::uint64_t length, std::uint8_t out[16]) {
  Md5Digest ctx;
  ctx.init();
  while (length > 0) {
    const std::uint64_t n = std::min(length, kDigestChunk);
    ctx.update(data, static_cast<std::uint32_t>(n));
    data += n;
    length -= n;
  }
  ctx.final();
  std::memcpy(out, ctx.digest, 16);
}

void sha1Of(const std::uint8_t* data, std::uint64_t length, std::uint8_t out[20]) {
  Sha1Digest ctx;
  ctx.init();
  while (length > 0) {
    const std::uint64_t n = std::min(length, kDigestChunk);
    ctx.update(data, static_cast<std::int32_t>(n));
    data += n;
    length -= n;
  }
  ctx.final(out);
}

std::uint32_t loadLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void storeLE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void appendLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  storeLE32(b, v);
  out.insert(out.end(), b, b + 4);
}

// Turns a little-endian word into the big-endian reading of the same bytes: digest bytes 01 02 03
// 04 load as 0x04030201 and become 0x01020304. Words in that form sort in the order of the
// digests' hex text.
std::uint32_t byteSwap(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// A failed fstat reads as 0, a length load refuses because even an empty set has its header. Bytes
// still in the stdio buffer are not counted, so a writer flushes first.
std::uint64_t fileLength(std::FILE* f) {
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void printHex(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) std::printf("%02x", bytes[i]);
}

// For example 1000 with alignment 512 gives 1024, and roundDown gives 512. An alignment of 0
// leaves the value as it is instead of dividing by zero.
std::uint64_t roundUp(std::uint64_t value, std::uint64_t alignment) {
  return alignment ? (value + alignment - 1) / alignment * alignment : value;
}

std::uint64_t roundDown(std::uint64_t value, std::uint64_t alignment) {
  return alignment ? value / alignment * alignment : value;
}

// A hashed range keeps the entry-point tag only while its most frequent byte value stays within
// 60 % of its bytes, so padding-filled sections are not offered as entry-point signatures.
bool variedEnough(const std::uint8_t* bytes, std::uint64_t length) {
  std::array<std::uint64_t, 256> counts{};
  for (std::uint64_t i = 0; i < length; ++i) ++counts[bytes[i]];
  const std::uint64_t highest = *std::max_element(counts.begin(), counts.end());
  // Multiplied out to stay in whole numbers: of 1000 bytes, 600 equal ones pass (60000 against
  // 60000) and 601 fail (60000 against 60100).
  return length * 60 >= highest * 100;
}

}  // namespace

// A step below 1 is raised to 1, since a negative one turned into size_t would ask reserve for an
// enormous capacity. 193 is only the starting bucket count of the size set, not a limit.
HashSignatureDatabase::HashSignatureDatabase(std::int32_t growthStep)
    : growthStep_(growthStep > 0 ? growthStep : 1), sizes_(193) {}

HashSignatureDatabase::~HashSignatureDatabase() = default;

// The path is a prefix: "/x/base" names "/x/base_hc.dat" and "/x/base_mc.dat". It has to be set
// before anything that opens the files.
void HashSignatureDatabase::setPath(const std::string& path) {
  recordFileName_ = path + kRecordFileSuffix;
  indexFileName_ = path + kIndexFileSuffix;
}

// To be chosen before the first addHash, because the mode decides where a record goes and in which
// byte order its key enters the index.
void HashSignatureDatabase::setWriteThrough() { writeThrough_ = true; }

// Only tells that both files can be opened; whether their contents fit together is found out by
// load.
bool HashSignatureDatabase::exists() const {
  File records(std::fopen(recordFileName_.c_str(), "rb"));
  File index(std::fopen(indexFileName_.c_str(), "rb"));
  return records && index;
}

bool HashSignatureDatabase::create() {
  File f(std::fopen(recordFileName_.c_str(), "w+b"));
  if (!f) return false;
  std::uint8_t header[kRecordFileHeader];
  storeLE32(header, kFormatVersion);
  // The length stays 0 until save fills it in, so a record file whose building was interrupted is
  // refused by load.
  storeLE32(header + 4, 0);
  if (std::fwrite(header, 1, sizeof header, f.get()) != sizeof header) return false;
  recordFile_ = std::move(f);
  return true;
}

bool HashSignatureDatabase::hasSize(std::uint64_t size) const {
  // Sizes are stored in 32 bits. Without the range test a file of 4 GiB + 5 bytes would be cut to
  // 5 and pass as a known size.
  return size <= 0xFFFFFFFFu && sizes_.count(static_cast<std::uint32_t>(size)) != 0;
}

// The first MD5 word is left out because the index holds it. The layout is MD5 bytes 4 to 15 at 0,
// SHA-1 at 12, its presence flag at 32, the size at 36 and the id at 40; findAndConfirm reads
// these same offsets.
void HashSignatureDatabase::encodeRecord(const Record& r, std::uint8_t out[kRecordSize]) {
  storeLE32(out, r.words[1]);
  storeLE32(out + 4, r.words[2]);
  storeLE32(out + 8, r.words[3]);
  std::memcpy(out + 12, r.sha1, 20);
  storeLE32(out + 32, static_cast<std::uint32_t>(r.hasSha1));
  storeLE32(out + 36, r.size);
  storeLE32(out + 40, static_cast<std::uint32_t>(r.id));
}

bool HashSignatureDatabase::addHash(std::int32_t id, const std::uint8_t md5[16], std::uint32_t size,
                                    const std::uint8_t* sha1) {
  // A finished set has its index sorted and its files written, so a late record would break the
  // order the search relies on.
  if (finalised_ || loaded_) return false;
  Record r{};
  for (int w = 0; w < 4; ++w) r.words[w] = loadLE32(md5 + 4 * w);
  if (sha1) {
    std::memcpy(r.sha1, sha1, 20);
    r.hasSha1 = 1;
  }
  r.size = size;
  r.id = id;

  if (writeThrough_) {
    // Records go straight to disk so that a large bundle loads in flat memory.
    if (!recordFile_) return false;
    std::uint8_t bytes[kRecordSize];
    encodeRecord(r, bytes);
    if (std::fseek(recordFile_.get(), 0, SEEK_END) != 0 ||
        std::fwrite(bytes, 1, kRecordSize, recordFile_.get()) != kRecordSize)
      return false;
    // Capacity grows by a fixed step rather than by the vector's own factor, which limits the
    // unused room in a large set. The staging branch below does the same.
    if (index_.size() == index_.capacity()) index_.reserve(index_.capacity() + static_cast<std::size_t>(growthStep_));
    // Pushed only after the record was written whole, so the entry's position is also the record's
    // position in the file.
    index_.push_back(byteSwap(r.words[0]));
  } else {
    if (staging_.size() == staging_.capacity())
      staging_.reserve(staging_.capacity() + static_cast<std::size_t>(growthStep_));
    staging_.push_back(r);
  }
  largestSize_ = std::max(largestSize_, size);
  sizes_.insert(size);
  return true;
}

// Adds a signature without a SHA-1, so a match later rests on MD5 and size alone. The size is read
// up to the first character that is not a digit, and a text with no number in front is refused.
bool HashSignatureDatabase::addHashText(std::int32_t id, std::string_view md5Text, std::string_view sizeText) {
  if (md5Text.size() != 32 || finalised_ || loaded_) return false;
  std::uint8_t md5[16];
  hexPairsToBytes(md5Text, 16, md5);
  const std::string sizeCopy(sizeText);  // sscanf needs a terminated text
  unsigned size = 0;
  if (std::sscanf(sizeCopy.c_str(), "%u", &size) != 1) return false;
  return addHash(id, md5, size);
}

// Write-through sets rely on the bundle listing signatures in key order. A bundle that does not
// would leave records the binary search can never reach, so the records are put in order here
// instead of being silently lost.
bool HashSignatureDatabase::sortWriteThroughRecords() {
  if (std::is_sorted(index_.begin(), index_.end())) return true;
  if (!recordFile_) return false;
  const std::size_t n = index_.size();
  std::vector<std::uint8_t> records(n * kRecordSize);
  if (std::fseek(recordFile_.get(), kRecordFileHeader, SEEK_SET) != 0 ||
      std::fread(records.data(), 1, records.size(), recordFile_.get()) != records.size())
    return false;
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // order[i] is the old position of the record that belongs at i: keys 5, 2, 9 give 1, 0, 2. The
  // sort is stable, so records with equal keys keep their sequence.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return index_[a] < index_[b]; });
  std::vector<std::uint8_t> sorted(records.size());
  std::vector<std::uint32_t> sortedIndex(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(sorted.data() + i * kRecordSize, records.data() + std::size_t{order[i]} * kRecordSize, kRecordSize);
    sortedIndex[i] = index_[order[i]];
  }
  // The seek is also what C requires between reading and writing one stream. The index is replaced
  // only after the write succeeded, so a failure before this point leaves both orders as they
  // were.
  if (std::fseek(recordFile_.get(), kRecordFileHeader, SEEK_SET) != 0 ||
      std::fwrite(sorted.data(), 1, sorted.size(), recordFile_.get()) != sorted.size())
    return false;
  index_ = std::move(sortedIndex);
  return true;
}

void HashSignatureDatabase::save() {
  std::lock_guard<std::mutex> lock(saveMutex_);
  // Checked under the lock, so of several threads arriving through ensureSaved one does the work
  // and the rest find it done.
  if (loaded_) return;

  if (writeThrough_) {
    sortWriteThroughRecords();
    index_.shrink_to_fit();
  } else {
    // The first word alone would serve the search; comparing all four also fixes the order of
    // different digests that share it. The words are compared as loaded, little-endian, which is
    // why lookupKey does not swap in this mode.
    std::sort(staging_.begin(), staging_.end(), [](const Record& a, const Record& b) {
      return std::lexicographical_compare(a.words, a.words + 4, b.words, b.words + 4);
    });
    index_.clear();
    index_.reserve(staging_.size());
    if (recordFile_) std::fseek(recordFile_.get(), 0, SEEK_END);
    for (const Record& r : staging_) {
      // Index entry and record are appended in the same turn, which keeps their positions equal.
      index_.push_back(r.words[0]);
      if (recordFile_) {
        std::uint8_t bytes[kRecordSize];
        encodeRecord(r, bytes);
        std::fwrite(bytes, 1, kRecordSize, recordFile_.get());
      }
    }
    // Swapping with an empty vector gives the memory back; clear would keep the capacity.
    std::vector<Record>().swap(staging_);
  }
  finalised_ = true;

  if (recordFile_) {
    // The records must leave the stdio buffer before fstat can report the full length.
    std::fflush(recordFile_.get());
    std::uint8_t length[4];
    // A record file past 4 GiB cannot state its length; 0 makes a later load refuse it.
    const std::uint64_t actual = fileLength(recordFile_.get());
    storeLE32(length, actual <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(actual) : 0);
    if (std::fseek(recordFile_.get(), 4, SEEK_SET) == 0) std::fwrite(length, 1, 4, recordFile_.get());
    std::fflush(recordFile_.get());
  }
  writeIndexFile();
  // Set last: a thread that sees it true goes on to use the index without taking the lock.
  loaded_ = true;
}

// Writes version, file length, order flag, largest size, record count, the index words, size count
// and the sizes, all as 32-bit words. Two records sharing one size make 24 + 8 + 4 = 36 bytes.
void HashSignatureDatabase::writeIndexFile() {
  File f(std::fopen(indexFileName_.c_str(), "w+b"));
  if (!f) return;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kIndexFileFixedBytes + 4 * (index_.size() + sizes_.size()));
  appendLE32(bytes, kFormatVersion);
  appendLE32(bytes, 0);
  appendLE32(bytes, writeThrough_ ? 1 : 0);
  appendLE32(bytes, largestSize_);
  appendLE32(bytes, static_cast<std::uint32_t>(index_.size()));
  for (std::uint32_t word : index_) appendLE32(bytes, word);
  appendLE32(bytes, static_cast<std::uint32_t>(sizes_.size()));
  for (std::uint32_t size : sizes_) appendLE32(bytes, size);
  // The length is known only once the body is complete. A total beyond 32 bits is stated as 0,
  // which load refuses because it differs from the real length.
  storeLE32(bytes.data() + 4, bytes.size() <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(bytes.size()) : 0);
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] ^= kIndexScrambleKey;
  std::fwrite(bytes.data(), 1, bytes.size(), f.get());
}

// Everything is read and checked in locals first, so a refused pair of files leaves the object as
// it was.
bool HashSignatureDatabase::load() {
  File records(std::fopen(recordFileName_.c_str(), "rb"));
  File indexFile(std::fopen(indexFileName_.c_str(), "rb"));
  if (!records || !indexFile) return false;

  std::uint8_t header[kRecordFileHeader];
  if (std::fread(header, 1, sizeof header, records.get()) != sizeof header) return false;
  const std::uint64_t recordLength = fileLength(records.get());
  if (loadLE32(header) != kFormatVersion || loadLE32(header + 4) != recordLength) return false;

  // The length word is 32-bit, so a consistent index file is never larger than that; checking
  // before reading keeps the buffer bounded by what the format can describe.
  const std::uint64_t indexLength = fileLength(indexFile.get());
  if (indexLength < kIndexFileFixedBytes || indexLength > 0xFFFFFFFFu) return false;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(indexLength));
  if (std::fread(bytes.data(), 1, bytes.size(), indexFile.get()) != bytes.size()) return false;
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] ^= kIndexScrambleKey;

  BoundedReader in(bytes.data(), bytes.size());
  std::uint32_t version = 0, length = 0, order = 0, largest = 0, n = 0, m = 0;
  if (!in.nextLE32(version) || !in.nextLE32(length) || version != kFormatVersion || length != indexLength) return false;
  if (!in.nextLE32(order) || !in.nextLE32(largest) || !in.nextLE32(n)) return false;
  // Both counts must account for the files' lengths exactly before anything is sized from them.
  if (std::uint64_t{n} > (in.remaining() - 4) / 4) return false;
  // Ties the two files together: a record file with more or fewer records than the index has words
  // is refused, so each index position has a record to read.
  if (recordLength != kRecordFileHeader + std::uint64_t{kRecordSize} * n) return false;
  std::vector<std::uint32_t> index(n);
  for (std::uint32_t& word : index) in.nextLE32(word);
  // The sizes must fill the rest exactly. In a 36-byte file with two records, 16 bytes remain
  // after the fifth word, room for up to three index words; after two words and the size count, 4
  // bytes are left for one size.
  if (!in.nextLE32(m) || std::uint64_t{m} * 4 != in.remaining()) return false;
  std::unordered_set<std::uint32_t> sizes(193);
  for (std::uint32_t i = 0; i < m; ++i) {
    std::uint32_t size = 0;
    in.nextLE32(size);
    sizes.insert(size);
  }

  std::lock_guard<std::mutex> lock(saveMutex_);
  // The flag tells which byte order the stored keys have, and lookupKey follows it.
  writeThrough_ = order == 1;
  largestSize_ = largest;
  index_ = std::move(index);
  sizes_ = std::move(sizes);
  std::vector<Record>().swap(staging_);
  finalised_ = true;
  {
    std::lock_guard<std::mutex> recordLock(recordMutex_);
    // Searches read through this handle under recordMutex_, so the exchange takes that lock too.
    recordFile_ = std::move(records);
  }
  loaded_ = true;
  return true;
}

void HashSignatureDatabase::ensureSaved() {
  // Lets the first match finish a set that was built but not saved; later calls cost one atomic
  // read. The acquire pairs with the store at the end of save or load, which makes the finished
  // index visible here.
  if (!loaded_.load(std::memory_order_acquire)) save();
}

// Forms the key as addHash or save stored it; with the other byte order the binary search would
// look in the wrong place.
std::uint32_t HashSignatureDatabase::lookupKey(const std::uint8_t md5[16]) const {
  const std::uint32_t word = loadLE32(md5);
  return writeThrough_ ? byteSwap(word) : word;
}

// Appends the id of each signature that fits. length is the number of bytes hashed, while
// hashedSize is the size the signature states; for a section they can differ, as 1024 padded bytes
// may stand for a raw size of 1000.
void HashSignatureDatabase::findAndConfirm(const std::uint8_t md5[16], const std::uint8_t* bytes, std::uint64_t length,
                                           std::uint64_t hashedSize, std::vector<std::int32_t>& ids) const {
  if (index_.empty()) return;
  const std::uint32_t key = lookupKey(md5);
  auto first = std::lower_bound(index_.begin(), index_.end(), key);
  if (first == index_.end() || *first != key) return;

  bool haveSha1 = false;
  std::uint8_t sha1[20];
  // Different digests can share their first word, so the whole run of equal keys is checked.
  for (auto it = first; it != index_.end() && *it == key; ++it) {
    const std::uint64_t position = static_cast<std::uint64_t>(it - index_.begin());
    std::uint8_t record[kRecordSize];
    {
      // Seek and read share the stream's one position, so they stay under one lock or another
      // thread's seek could come between them. The lock is released before any hashing.
      std::lock_guard<std::mutex> lock(recordMutex_);
      if (!recordFile_) return;
      const auto at = static_cast<off_t>(kRecordFileHeader + kRecordSize * position);
      if (fseeko(recordFile_.get(), at, SEEK_SET) != 0 ||
          std::fread(record, 1, kRecordSize, recordFile_.get()) != kRecordSize)
        continue;
    }
    // The first four bytes already agreed through the key, so the other twelve complete the MD5
    // comparison.
    if (std::memcmp(record, md5 + 4, 12) != 0) continue;
    if (loadLE32(record + 36) != hashedSize) continue;
    if (loadLE32(record + 32) != 0) {
      // The SHA-1 is computed only when a record with the right MD5 and size asks for it, and at
      // most once in a call.
      if (!haveSha1) {
        sha1Of(bytes, length, sha1);
        haveSha1 = true;
      }
      if (std::memcmp(record + 12, sha1, 20) != 0) continue;
    }
    ids.push_back(static_cast<std::int32_t>(loadLE32(record + 40)));
  }
}

// Returns the ids for the whole file first, then section by section. Nothing removes duplicates:
// two identical sections add the same id twice. When abort becomes nonzero between steps, the ids
// found so far are returned.
std::vector<std::int32_t> HashSignatureDatabase::match(const std::uint8_t* data, std::uint64_t fileSize,
                                                       const PeParser* pe, bool learn,
                                                       const std::atomic<std::int32_t>* abort) {
  std::vector<std::int32_t> ids;
  auto aborted = [abort] { return abort && abort->load(std::memory_order_relaxed) != 0; };
  if (aborted()) return ids;
  ensureSaved();

  const BoundedReader file(data, fileSize);
  // The size is taken from the reader, so hashing and the range tests below use the same limit.
  fileSize = file.size();

  // A size that no signature has rules out a match, which spares most of the hashing work. With
  // learn on, the digests are computed anyway because they are printed.
  if (hasSize(fileSize) || learn) {
    std::uint8_t md5[16];
    md5Of(file.data(), fileSize, md5);
    if (learn) {
      std::uint8_t sha1[20];
      sha1Of(file.data(), fileSize, sha1);
      const auto size = static_cast<unsigned long long>(fileSize);
      std::printf("temp-whole-md5:");
      printHex(md5, 16);
      std::printf(",%llu,whole,*\n", size);
      std::printf("temp-whole-sha:");
      printHex(sha1, 20);
      std::printf(",%llu,whole,*\n", size);
    }
    findAndConfirm(md5, file.data(), fileSize, fileSize, ids);
  }

  if (!pe || !pe->parsed || (!pe->optionalHeader32 && !pe->optionalHeader64)) return ids;

  // All section arithmetic is 64-bit: rounded sizes and starts of hostile headers (a
  // FileAlignment of 0x80000000, raw data ending past 4 GiB) must fail the bounds test below
  // rather than wrap into it.
  std::uint64_t fileAlignment = pe->fileAlignment();
  if (fileAlignment == 0) fileAlignment = kDefaultFileAlignment;
  const std::int32_t sectionCount = pe->sectionCount;

  std::int32_t entrySection = -1;
  if (learn) {
    const std::uint64_t sectionAlignment = pe->sectionAlignment();
    const std::uint64_t entry = pe->addressOfEntryPoint();
    // Picks the first section with data in the file whose aligned memory range holds the entry
    // point. With alignment 0x1000, address 0x1000 and virtual size 0x1800 the range is 0x1000 up
    // to 0x3000. The result only tags the printed lines.
    for (std::int32_t i = 0; i < sectionCount && entrySection < 0; ++i) {
      const PeSectionHeader s = pe->section(i);
      if (s.sizeOfRawData == 0 || roundDown(s.pointerToRawData, fileAlignment) >= fileSize) continue;
      const std::uint64_t begin = roundDown(s.virtualAddress, sectionAlignment);
      const std::uint64_t end = begin + roundUp(s.virtualSize, sectionAlignment);
      if (entry >= begin && entry < end) entrySection = i;
    }
  }

  for (std::int32_t i = 0; i < sectionCount; ++i) {
    if (aborted()) break;
    const PeSectionHeader s = pe->section(i);
    if (s.sizeOfRawData == 0) continue;
    // What is hashed is the section widened to file alignment: with 0x200, a raw pointer of 0x410
    // and size 0x3F0 give start 0x400 and size 0x400.
    std::uint64_t alignedSize = roundUp(s.sizeOfRawData, fileAlignment);
    const std::uint64_t alignedStart = roundDown(s.pointerToRawData, fileAlignment);
    // A last section that ends exactly at the end of the file is not padded past it.
    if (s.sizeOfRawData + alignedStart == fileSize && alignedStart + alignedSize > fileSize)
      alignedSize = s.sizeOfRawData;
    const std::uint8_t* bytes = file.take(alignedStart, alignedSize);
    // A section outside the file is skipped alone; the ones after it are still tried.
    if (alignedStart >= fileSize || !bytes) continue;

    if (learn) {
      std::printf("-- Section %d, Raw Address: %llu 0x%llx, Raw Size: %llu 0x%llx\n", i,
                  static_cast<unsigned long long>(alignedStart), static_cast<unsigned long long>(alignedStart),
                  static_cast<unsigned long long>(alignedSize), static_cast<unsigned long long>(alignedSize));
    }
    // The raw size is looked up, not the aligned one, because findAndConfirm compares the
    // signature's size with the raw size too.
    if (!hasSize(s.sizeOfRawData) && !learn) continue;

    std::uint8_t md5[16];
    md5Of(bytes, alignedSize, md5);
    if (learn) {
      // Cleared before the tag is formed, so both printed lines go without it, and no later
      // section takes it over.
      if (i == entrySection && !variedEnough(bytes, alignedSize)) entrySection = -1;
      const char* tag = i == entrySection ? "-ep" : "";
      std::uint8_t sha1[20];
      sha1Of(bytes, alignedSize, sha1);
      std::printf("temp-section-%d-of-%d-md5%s:", i, sectionCount, tag);
      printHex(md5, 16);
      std::printf(",%u,%d,*,*\n", s.sizeOfRawData, i);
      std::printf("temp-section-%d-of-%d-sha%s:", i, sectionCount, tag);
      printHex(sha1, 20);
      std::printf(",%u,%d,*,*\n", s.sizeOfRawData, i);
    }
    findAndConfirm(md5, bytes, alignedSize, s.sizeOfRawData, ids);
  }
  return ids;
}
