/*
 * Reads a bundle of named entries, each stored as compressed chunks in a scrambled file that ends
 * in a checksum and, optionally, a signature block. Opening walks the whole entry list once,
 * feeding the signature verifier or the checksum, and keeps for each chunk its file offset and the
 * scrambler state at that point. Entry streams use those records to load single chunks in any
 * order through a small cache. The file position, fileOffset_ and the scrambler state are shared
 * by all streams and must move together, so methods that jump about save and restore them.
 */
#include "signatures/SignatureBundle.h"

#include <openssl/err.h>
#include <sys/types.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/TextEncoding.h"
#include "scanner/files/WidePathFiles.h"
#include "signatures/BundleBytes.h"

using namespace bundlebytes;

namespace {

// A bundle is read only from a regular file reached without a link: a FIFO or device put in
// its place must not hang the reading thread. The refusal goes to the daemon's log.
FILE* openBundleForReading(const std::wstring& path) {
  const std::string narrow = narrowPath(path);
  std::string refusal;
  const int fd = openRegularFile(narrow, &refusal);
  if (fd < 0) {
    // A missing file is an ordinary case and is not logged; other refusals are.
    if (errno != ENOENT) logLine("ERROR", "Refused %s: %s\n", narrow.c_str(), refusal.c_str());
    return nullptr;
  }
  FILE* file = fdopen(fd, "rb");
  // fdopen takes over the descriptor only when it succeeds; otherwise it has to be closed here.
  if (!file) ::close(fd);
  return file;
}

constexpr int64_t kJunkPiece = 8192;

// Whether the 25 bytes are a header this reader knows; the words are stored when they are.
bool parseHeader(const uint8_t* header, uint32_t* fts, uint32_t* fv1, uint32_t* fv2) {
  // The layout is the magic, the version byte at 12, then three little-endian words at 13, 17 and
  // 21, which end at byte 25. No output is touched unless magic and version both match.
  if (std::memcmp(header, SignatureBundle::kMagic, sizeof SignatureBundle::kMagic) != 0) return false;
  if (header[12] != SignatureBundle::kVersion) return false;
  if (fts) *fts = readLe32(header + 13);
  if (fv1) *fv1 = readLe32(header + 17);
  if (fv2) *fv2 = readLe32(header + 21);
  return true;
}

// The most that compressing one full chunk can yield. It caps the stored size a table may claim,
// and with it what loadChunk allocates.
uint64_t storedSizeLimit(uint32_t chunkSize) { return compressBound(chunkSize); }

}  // namespace

SignatureBundle::SignatureBundle() : masterKeyPath_(defaultMasterKeyPath()) {
  const auto& key = defaultBundleScrambleKey();
  scrambler_.setKey(key.data(), key.size());
  signatureBlock_.reserve(kSignatureBlockCapacity);
}

SignatureBundle::~SignatureBundle() { close(); }

// Reads the header alone: neither checksum nor signature is looked at, so the words are just what
// the file claims. The outputs are set only on success.
bool SignatureBundle::peekHeader(const std::wstring& path, uint32_t* fts, uint32_t* fv1, uint32_t* fv2) {
  FILE* file = openBundleForReading(path);
  if (!file) return false;
  uint8_t header[kHeaderSize];
  const bool whole = std::fread(header, 1, sizeof header, file) == sizeof header;
  std::fclose(file);
  uint32_t words[3];
  if (!whole || !parseHeader(header, &words[0], &words[1], &words[2])) return false;
  if (fts) *fts = words[0];
  if (fv1) *fv1 = words[1];
  if (fv2) *fv2 = words[2];
  return true;
}

// Returns the object to the closed state and closes the file. The streams are destroyed too, so
// pointers handed out by openEntry are dead afterwards.
void SignatureBundle::resetState() {
  scrambler_.reset();
  streams_.clear();
  entries_.clear();
  if (file_) std::fclose(file_);
  file_ = nullptr;
  fileOffset_ = 0;
  limit_ = 0;
  mode_ = kClosed;
  hashing_ = false;
  verifier_ = nullptr;
  writeFailed_ = false;
  entriesWritten_ = 0;
}

bool SignatureBundle::seekFile(int64_t offset) {
  if (!file_ || offset < 0 || fseeko(file_, offset, SEEK_SET) != 0) return false;
  // fileOffset_ mirrors the real position because the scrambler is given the offset of the bytes
  // it works on; file access that bypassed these helpers would break that.
  fileOffset_ = offset;
  return true;
}

bool SignatureBundle::readFile(void* out, size_t count) {
  if (!file_) return false;
  const size_t got = std::fread(out, 1, count, file_);
  fileOffset_ += static_cast<int64_t>(got);
  return got == count;
}

bool SignatureBundle::writeFile(const void* data, size_t count) {
  if (!file_ || std::fwrite(data, 1, count, file_) != count) {
    // The flag stays set until resetState, so one failed write is remembered through later ones
    // that succeed.
    writeFailed_ = true;
    return false;
  }
  fileOffset_ += static_cast<int64_t>(count);
  return true;
}

// ---- Opening and validation. ----

bool SignatureBundle::open(const std::wstring& path, bool noValidate) {
  close();
  resetState();
  file_ = openBundleForReading(path);
  if (!file_) {
    debugTrace("Couldn't open file %ls!\n", path.c_str());
    return false;
  }
  uint8_t header[kHeaderSize];
  if (!readFile(header, sizeof header) || !parseHeader(header, &fts_, &fv1_, &fv2_)) {
    resetState();
    return false;
  }
  version_ = header[12];
  sha1_.init();
  signatureBlock_.clear();
  // Without validation entries_ stays empty and openEntry has to walk the file for each name. When
  // the size can't be found, the limit sits at the end of the header, so no entry data can be
  // read.
  if (noValidate) {
    const int64_t size = fileSizeOf(file_);
    limit_ = size < 0 ? kHeaderSize : std::min(size, kMaxFileSize);
  } else if (!validate()) {
    debugTrace("Invalid SHA1 encountered!\n");
    resetState();
    return false;
  }
  // The mode changes only once everything has passed; until then headerWords and the entry methods
  // refuse.
  mode_ = kReading;
  path_ = path;
  scrambler_.reset();
  return seekFile(kHeaderSize);
}

bool SignatureBundle::readScrambled(void* out, size_t count) {
  // limit_ keeps entry reads out of the signature block and the checksum that follow the list.
  if (fileOffset_ < kHeaderSize || static_cast<uint64_t>(limit_ - fileOffset_) < count) return false;
  const int64_t at = fileOffset_;
  if (!readFile(out, count)) return false;
  auto* bytes = static_cast<uint8_t*>(out);
  // The order matters because apply works in place: the signature covers the bytes as stored, the
  // checksum covers them in plain.
  if (verifier_) EVP_DigestVerifyUpdate(verifier_, bytes, count);
  scrambler_.apply(bytes, count, static_cast<uint64_t>(at));
  if (hashing_) sha1_.update(bytes, static_cast<int32_t>(count));
  return true;
}

bool SignatureBundle::readScrambledU32(uint32_t& value) {
  uint8_t bytes[4];
  if (!readScrambled(bytes, 4)) return false;
  value = readLe32(bytes);
  return true;
}

bool SignatureBundle::passScrambled(uint64_t count, bool hashData) {
  if (fileOffset_ < kHeaderSize || static_cast<uint64_t>(limit_ - fileOffset_) < count) return false;
  // Data passes through in pieces of at most kCopyPiece, so a large chunk needs no buffer of its
  // own size.
  std::vector<uint8_t> piece(std::min<uint64_t>(count, kCopyPiece));
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, piece.size()));
    const int64_t at = fileOffset_;
    if (!readFile(piece.data(), n)) return false;
    if (verifier_) EVP_DigestVerifyUpdate(verifier_, piece.data(), n);
    if (hashData) {
      scrambler_.apply(piece.data(), n, static_cast<uint64_t>(at));
      sha1_.update(piece.data(), static_cast<int32_t>(n));
    } else {
      // Even data nobody needs in plain must go through the scrambler, or its state would be wrong
      // for the words that follow.
      scrambler_.skip(piece.data(), n);
    }
    count -= n;
  }
  return true;
}

// Reads one entry: name length, name, chunk count, then for each chunk its stored size, raw size
// and data. The flag damaged starts out true so that any early return reports damage; a false
// result with damaged cleared means the list has ended normally.
bool SignatureBundle::readEntryTable(BundleEntry& entry, bool& damaged) {
  damaged = true;
  uint32_t nameLength = 0;
  if (!readScrambledU32(nameLength)) return false;
  if (nameLength < 1 || nameLength > kMaxNameLength) {
    damaged = false;  // the terminator, or a length word that ends the list like it
    return false;
  }
  char name[kMaxNameLength];
  if (!readScrambled(name, nameLength)) return false;
  // The name stops at its first zero byte, if it has one within its length.
  entry.name.assign(name, strnlen(name, nameLength));

  uint32_t chunkCount = 0;
  if (!readScrambledU32(chunkCount)) return false;
  // Each chunk takes at least its two size words: a count the file cannot hold is refused
  // before anything is reserved for it.
  if (chunkCount > static_cast<uint64_t>(limit_ - fileOffset_) / 8) return false;
  entry.chunks.clear();
  entry.chunks.reserve(chunkCount);
  uint64_t total = 0;
  for (uint32_t i = 0; i < chunkCount; ++i) {
    uint32_t storedSize = 0, rawSize = 0;
    if (!readScrambledU32(storedSize) || !readScrambledU32(rawSize)) return false;
    if (storedSize > storedSizeLimit(chunkSize_) || rawSize > chunkSize_) return false;
    total += rawSize;
    if (total > static_cast<uint64_t>(kMaxEntrySize)) return false;
    BundleChunk chunk;
    chunk.offset = fileOffset_;
    chunk.storedSize = storedSize;
    chunk.rawSize = rawSize;
    // Taken after the two size words and before the data, which is exactly the point loadChunk
    // returns to.
    chunk.state = scrambler_.state();
    // Chunk data are covered by the signature when there is a verifier; only an unsigned
    // bundle's checksum needs them in plain.
    if (!passScrambled(storedSize, hashing_ && !verifier_)) return false;
    entry.chunks.push_back(chunk);
  }
  entry.size = static_cast<uint32_t>(total);
  damaged = false;
  return true;
}

// Checks the open file from its end backwards, then walks the entries once. The layout is header,
// entries, terminator, optional extra bytes, and for a signed bundle the signature block, its
// length word and the tag, with the checksum last. On success entries_ is filled and the file
// stands behind the header again.
bool SignatureBundle::validate() {
  debugTrace("Validating checksum");
  const int64_t fileSize = fileSizeOf(file_);
  // The smallest bundle is a header, a terminator and a checksum.
  if (fileSize < kHeaderSize + 4 + kTrailerSize || fileSize > kMaxFileSize) return false;
  uint8_t stored[kTrailerSize];
  uint8_t tag[4];
  if (!seekFile(fileSize - kTrailerSize - 4) || !readFile(tag, 4) || !readFile(stored, sizeof stored)) return false;

  int64_t dataEnd = fileSize - kTrailerSize;
  std::vector<uint8_t> block;
  EvpKey signerKey;
  EvpDigestContext verifier;
  bool signatureGood = true;
  // Without the tag, the four bytes read here belong to the entry list, and dataEnd stays right in
  // front of the checksum.
  if (std::memcmp(tag, kSignatureTag, 4) != 0) {
    if (signatureRequired_) {
      debugTrace("Bundle is not digitally signed.");
      return false;
    }
    debugTrace("Warning: Bundle is not digitally signed.");
  } else {
    debugTrace("Going to read signature");
    uint8_t lengthWord[4];
    if (fileSize < kHeaderSize + 4 + kTrailerSize + 8) return false;
    if (!seekFile(fileSize - kTrailerSize - 8) || !readFile(lengthWord, 4)) return false;
    const int64_t blockLength = readLe32(lengthWord);
    if (blockLength > static_cast<int64_t>(kSignatureBlockCapacity)) return false;
    // The 8 bytes are the length word and the tag. A block of 300 bytes thus starts 308 bytes
    // before the checksum, and the entries must end there.
    dataEnd = fileSize - kTrailerSize - 8 - blockLength;
    if (dataEnd < kHeaderSize + 4 || blockLength < 8) return false;
    block.resize(static_cast<size_t>(blockLength));
    if (!seekFile(dataEnd) || !readFile(block.data(), block.size())) return false;
    // 64-bit sums: G and K are read before anything is authenticated.
    const int64_t signatureLength = static_cast<int32_t>(readLe32(block.data()));
    // The block holds a length G, the signature, a length K and the key record. Adding 7 and
    // comparing with "less than" leaves room for both length words: in a block of 300 with G =
    // 128, the record starts at 136 and K may be 164 at most.
    if (signatureLength < 0 || !(signatureLength + 7 < blockLength)) return false;
    const int64_t recordLength = static_cast<int32_t>(readLe32(block.data() + 4 + signatureLength));
    if (recordLength < 0 || !(signatureLength + recordLength + 7 < blockLength)) return false;
    signerKey = parseSigningKeyRecord(block.data() + 8 + signatureLength, recordLength, goal_, masterKeyPath_);
    if (signerKey) {
      verifier.reset(EVP_MD_CTX_new());
      if (!verifier || EVP_DigestVerifyInit(verifier.get(), nullptr, EVP_sha1(), nullptr, signerKey.get()) != 1)
        return false;
    } else {
      debugTrace("Invalid public key inside bundle");
      signatureGood = false;
    }
    if (verifier) {
      // The signature also covers the header, which the walk below starts behind, so it is fed in
      // here first.
      uint8_t header[kHeaderSize];
      if (!seekFile(0) || !readFile(header, sizeof header)) return false;
      EVP_DigestVerifyUpdate(verifier.get(), header, sizeof header);
    }
  }

  debugTrace("Going to read checksum");
  signatureBlock_ = block;
  if (!seekFile(kHeaderSize)) return false;
  scrambler_.reset();
  sha1_.init();
  limit_ = dataEnd;
  hashing_ = true;
  verifier_ = verifier.get();
  // Clears the walk's settings on every way out. verifier_ points at a context local to this
  // method, which would dangle after a return; declared later than that context, this guard is
  // destroyed before it.
  struct WalkEnd {
    SignatureBundle* self;
    ~WalkEnd() {
      self->hashing_ = false;
      self->verifier_ = nullptr;
    }
  } walkEnd{this};

  entries_.clear();
  for (;;) {
    BundleEntry entry;
    bool damaged = false;
    if (!readEntryTable(entry, damaged)) {
      if (!damaged) break;
      debugTrace("Reading file for checksum failed!\n");
      entries_.clear();
      return false;
    }
    // Tested after an entry was read, so exactly kMaxEntries entries followed by the terminator
    // still pass.
    if (entries_.size() == kMaxEntries) {
      debugTrace("Reading file for checksum failed!\n");
      entries_.clear();
      return false;
    }
    entries_.push_back(std::move(entry));
  }
  debugTrace("Iterate done");

  if (verifier) {
    // Bytes between the terminator and the signature block are signed as well, so they go to the
    // verifier as stored; leaving them out would make a good signature fail.
    int64_t junk = dataEnd - fileOffset_;
    uint8_t piece[kJunkPiece];
    while (junk > 0) {
      debugTrace("Junk len %d", static_cast<int>(junk));
      const size_t n = static_cast<size_t>(std::min(junk, kJunkPiece));
      if (!readFile(piece, n)) {
        debugTrace("Junk read fail");
        entries_.clear();
        return false;
      }
      EVP_DigestVerifyUpdate(verifier.get(), piece, n);
      junk -= static_cast<int64_t>(n);
    }
    debugTrace("Junk read done");
    const int64_t signatureLength = static_cast<int32_t>(readLe32(block.data()));
    // Empties OpenSSL's error queue so that the text reported below belongs to this check; it is
    // emptied again afterwards so nothing is left for later callers on the thread.
    ERR_clear_error();
    if (EVP_DigestVerifyFinal(verifier.get(), block.data() + 4, static_cast<size_t>(signatureLength)) != 1) {
      const unsigned long error = ERR_get_error();
      char text[256] = "digital signature not valid";
      if (error != 0) ERR_error_string_n(error, text, sizeof text);
      debugTrace("Exception in validate sign: %s", text);
      signatureGood = false;
    }
    ERR_clear_error();
  }
  if (!signatureGood) {
    debugTrace("Digital signature is invalid!");
    // A bad signature rejects the bundle only when signatures are required; otherwise it is just
    // traced.
    if (!signatureRequired_) signatureGood = true;
  }

  bool outcome = signatureGood;
  // With a verifier the walk leaves chunk data out of sha1_, so the digest means something only
  // when no verifier ran. That includes a tagged bundle whose key record was not accepted.
  if (!verifier) {
    uint8_t computed[kTrailerSize];
    sha1_.final(computed);
    if (std::memcmp(computed, stored, sizeof computed) != 0) {
      debugTrace("Digest compare fail");
      for (int i = 0; i < static_cast<int>(kTrailerSize); ++i)
        debugTrace("%02d: read %02X calc %02X", i, stored[i], computed[i]);
      outcome = false;
    }
  }
  if (!outcome) {
    entries_.clear();
    return false;
  }
  scrambler_.reset();
  return seekFile(kHeaderSize);
}

// ---- Entry streams. ----

bool SignatureBundle::headerWords(uint32_t* fts, uint32_t* fv1, uint32_t* fv2) const {
  if (mode_ == kClosed) return false;
  if (fts) *fts = fts_;
  if (fv1) *fv1 = fv1_;
  if (fv2) *fv2 = fv2_;
  return true;
}

// Empty for a bundle opened without validation, since the list comes from the validating walk.
std::vector<std::string> SignatureBundle::entryNames() const {
  std::vector<std::string> names;
  for (const auto& entry : entries_) names.push_back(entry.name);
  return names;
}

// Walks from the first entry until the name matches and leaves the file just behind that entry's
// data. The first of several equal names wins, as in the lookup in entries_. False covers both the
// end of the list and a damaged table.
bool SignatureBundle::skipToEntry(const std::string& name, BundleEntry& entry) {
  if (!seekFile(kHeaderSize)) return false;
  scrambler_.reset();
  for (;;) {
    bool damaged = false;
    if (!readEntryTable(entry, damaged)) return false;
    if (entry.name == name) return true;
  }
}

BundleEntryStream* SignatureBundle::openEntry(const std::string& name) {
  if (mode_ != kReading || streams_.size() >= kMaxStreams) return nullptr;
  auto stream = std::make_unique<BundleEntryStream>();
  // The position is saved before any walk, so closeEntry can put the file and the scrambler back
  // to where they were when the stream was opened.
  stream->savedOffset = fileOffset_;
  stream->savedState = scrambler_.state();
  const auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const BundleEntry& e) { return e.name == name; });
  if (found != entries_.end()) {
    stream->chunks = found->chunks;
    stream->size = found->size;
  } else {
    BundleEntry entry;
    if (!skipToEntry(name, entry)) {
      seekFile(stream->savedOffset);
      scrambler_.restore(stream->savedState);
      return nullptr;
    }
    stream->chunks = std::move(entry.chunks);
    stream->size = entry.size;
  }
  streams_.push_back(std::move(stream));
  return streams_.back().get();
}

// The pointer is only compared with the open streams, so one that is not among them, null
// included, is ignored. The stream is destroyed here and its saved position must be used before
// that.
void SignatureBundle::closeEntry(BundleEntryStream* stream) {
  const auto found = std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s.get() == stream; });
  if (found == streams_.end()) return;
  seekFile(stream->savedOffset);
  scrambler_.restore(stream->savedState);
  streams_.erase(found);
}

// Reads, unscrambles and inflates one chunk from its recorded offset and state. It leaves the file
// and scrambler behind the chunk, so callers that care about the position restore it themselves.
int SignatureBundle::loadChunk(const BundleChunk& chunk, std::vector<uint8_t>& out) {
  std::vector<uint8_t> stored(chunk.storedSize);
  if (!seekFile(chunk.offset)) return kChunkUnread;
  scrambler_.restore(chunk.state);
  if (!readFile(stored.data(), stored.size())) return kChunkUnread;
  scrambler_.apply(stored.data(), stored.size(), static_cast<uint64_t>(chunk.offset));
  out.assign(chunk.rawSize, 0);
  // A chunk of no raw bytes counts as loaded without being inflated.
  if (chunk.rawSize == 0) return kChunkLoaded;
  uLongf produced = chunk.rawSize;
  const bool inflated =
      uncompress(out.data(), &produced, stored.data(), chunk.storedSize) == Z_OK && produced == chunk.rawSize;
  return inflated ? kChunkLoaded : kChunkNotInflated;
}

// Returns a pointer into the cached chunk that holds the position, and how many bytes follow
// there. The next call may evict that chunk, so the bytes have to be used before it.
const uint8_t* SignatureBundle::chunkAt(BundleEntryStream* stream, int64_t position, size_t& available) {
  int64_t start = 0;
  size_t index = 0;
  for (; index < stream->chunks.size(); ++index) {
    const int64_t raw = stream->chunks[index].rawSize;
    // With raw sizes 100 and 100, position 150 falls in the second chunk at offset 50 with 50
    // bytes available. Chunks of no raw bytes never match, so available is at least 1 and the
    // callers' loops always move on.
    if (position < start + raw) break;
    start += raw;
  }
  if (index == stream->chunks.size()) {
    debugTrace("?!");
    return nullptr;
  }
  auto cached =
      std::find_if(stream->cache.begin(), stream->cache.end(), [&](const auto& c) { return c.index == index; });
  if (cached == stream->cache.end()) {
    // Room is made before loading, so the cache stays within its limit. The chunk that goes is the
    // one loaded first, not the one used least recently.
    while (!stream->cache.empty() && stream->cache.size() >= static_cast<size_t>(std::max(stream->cacheLimit, 1)))
      stream->cache.pop_front();
    BundleEntryStream::CachedChunk loaded;
    loaded.index = index;
    const int result = loadChunk(stream->chunks[index], loaded.data);
    if (result == kChunkUnread) {
      debugTrace("?!!");
      return nullptr;
    }
    if (result == kChunkNotInflated) {
      debugTrace("?!!!");
      return nullptr;
    }
    ++stream->chunkLoads;
    stream->cache.push_back(std::move(loaded));
    cached = std::prev(stream->cache.end());
  }
  const size_t within = static_cast<size_t>(position - start);
  available = cached->data.size() - within;
  return cached->data.data() + within;
}

size_t SignatureBundle::read(void* buffer, size_t itemSize, size_t itemCount, BundleEntryStream* stream) {
  if (!buffer || !stream || itemSize == 0 || mode_ != kReading) return 0;
  // The product is capped at the largest value instead of wrapping, then cut to what is left of
  // the entry.
  uint64_t wanted = itemCount > std::numeric_limits<uint64_t>::max() / itemSize
                        ? std::numeric_limits<uint64_t>::max()
                        : static_cast<uint64_t>(itemSize) * itemCount;
  const int64_t left = stream->size - stream->position;
  if (left <= 0) return 0;
  wanted = std::min<uint64_t>(wanted, static_cast<uint64_t>(left));
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t copied = 0;
  int64_t position = stream->position;
  while (copied < wanted) {
    size_t available = 0;
    const uint8_t* bytes = chunkAt(stream, position, available);
    // A chunk that can't be loaded makes the whole read return 0 with the position unmoved, though
    // the buffer may already be partly filled.
    if (!bytes) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(available, wanted - copied));
    std::memcpy(out + copied, bytes, n);
    copied += n;
    position += static_cast<int64_t>(n);
  }
  stream->position = position;
  // Only whole items are counted, while the position moves by bytes: with 10 bytes left, asking
  // for five items of 4 copies 10 bytes and returns 2.
  return static_cast<size_t>(copied / itemSize);
}

// Reads up to and including a line feed, or until the buffer is full, and always terminates the
// text. From "ab\r\ncd", a capacity of 10 gives "ab\n" and leaves the position at 4; a capacity of
// 3 gives "ab", and the next call returns just the line feed.
char* SignatureBundle::readLine(char* buffer, int capacity, BundleEntryStream* stream) {
  if (!buffer || capacity < 1 || !stream || mode_ != kReading) return nullptr;
  int stored = 0;
  bool ended = false;
  int64_t position = stream->position;
  while (stored < capacity - 1) {
    if (position >= stream->size) {
      ended = true;
      break;
    }
    size_t available = 0;
    const uint8_t* bytes = chunkAt(stream, position, available);
    if (!bytes) {
      ended = true;
      break;
    }
    bool lineDone = false;
    size_t used = 0;
    while (used < available && stored < capacity - 1) {
      const char c = static_cast<char>(bytes[used++]);
      // Carriage returns are dropped wherever they stand, but they still count towards the
      // position.
      if (c == '\r') continue;
      buffer[stored++] = c;
      if (c == '\n') {
        lineDone = true;
        break;
      }
    }
    position += static_cast<int64_t>(used);
    if (lineDone) break;
  }
  buffer[stored] = '\0';
  stream->position = position;
  // Null means nothing was stored before the end or an unreadable chunk; a last line without a
  // line feed is still returned.
  if (ended && stored == 0) return nullptr;
  return buffer;
}

int SignatureBundle::seek(BundleEntryStream* stream, int32_t offset, int whence) {
  if (!stream) return -1;
  int64_t base = 0;
  switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = stream->position;
      break;
    case 2:
      base = stream->size;
      break;
    default:
      return -1;
  }
  const int64_t target = base + offset;
  // The end itself is a valid target, where read returns 0. A refused seek leaves the position
  // alone, and the 64-bit sum can't overflow.
  if (target < 0 || target > stream->size) return -1;
  stream->position = target;
  return 0;
}

int64_t SignatureBundle::tell(BundleEntryStream* stream) const { return stream ? stream->position : -1; }

// Lowering the limit drops the chunks loaded first at once.
void SignatureBundle::setCacheLimit(int32_t limit, BundleEntryStream* stream) {
  if (!stream) return;
  // A limit below one would leave no room for the chunk being read.
  stream->cacheLimit = std::max(limit, 1);
  while (stream->cache.size() > static_cast<size_t>(stream->cacheLimit)) stream->cache.pop_front();
}

bool SignatureBundle::readWholeEntry(const std::string& name, std::string& out) {
  out.clear();
  BundleEntryStream* stream = openEntry(name);
  if (!stream) return false;
  out.resize(static_cast<size_t>(stream->size));
  // An empty entry skips the read and succeeds. After a failed read the result is false, but the
  // output already has the entry's size.
  const size_t got = out.empty() ? 0 : read(out.data(), 1, out.size(), stream);
  closeEntry(stream);
  return got == out.size();
}

bool SignatureBundle::extractEntry(const std::wstring& outputPath, const std::string& name) {
  if (mode_ != kReading) return false;
  BundleEntry entry;
  // The entry is found before the output is opened, so an unknown name neither creates nor
  // truncates a file.
  if (!skipToEntry(name, entry)) return false;
  // Loading chunks jumps back into the entry, so the place behind it is noted here and restored at
  // the end, also after a failure.
  const int64_t after = fileOffset_;
  const BundleScrambleState afterState = scrambler_.state();
  FILE* output = openFileW(outputPath, L"wb");
  if (!output) return false;
  bool ok = true;
  std::vector<uint8_t> raw;
  for (const auto& chunk : entry.chunks) {
    // A chunk of no bytes (a damaged table can list one) leaves raw without storage: there is
    // nothing to write, and fwrite must not be handed its null pointer.
    if (loadChunk(chunk, raw) != kChunkLoaded ||
        (!raw.empty() && std::fwrite(raw.data(), 1, raw.size(), output) != raw.size())) {
      ok = false;
      break;
    }
  }
  // Buffered data may fail to go out only at closing, so that result counts too; an incomplete
  // output file is then removed.
  if (std::fclose(output) != 0) ok = false;
  if (!ok) removeFileW(outputPath);
  seekFile(after);
  scrambler_.restore(afterState);
  return ok;
}

bool SignatureBundle::extractEntry(const std::string& outputPathUtf8, const std::string& name) {
  return extractEntry(fromUtf8(outputPathUtf8), name);
}

// The caller's buffer must hold the whole block, which for a validated bundle is at most
// kSignatureBlockCapacity bytes. An unsigned bundle gives 0.
size_t SignatureBundle::signatureBlock(uint8_t* buffer) const {
  if (!buffer) return 0;
  std::memcpy(buffer, signatureBlock_.data(), signatureBlock_.size());
  return signatureBlock_.size();
}
