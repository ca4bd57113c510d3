/*
 * Writes a bundle strictly front to back. Creating one puts down the plain header and starts the
 * checksum; each add or copy call wraps its input in a byte source and appends one entry, as a
 * name followed by zlib chunks; closing ends the entry list, signs if asked and appends the tail.
 * Entry bytes are hashed plain and then scrambled by their file offset, so nothing already written
 * is revisited. The calls that add entries are refused unless the object is in writing mode.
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

// ---- Settings. ----

bool SignatureBundle::setScrambleKey(const uint8_t* key, size_t length) { return scrambler_.setKey(key, length); }

// The reference is taken last in the condition, so a refused call takes none. It is taken before
// reset, so passing the key already held doesn't free it.
bool SignatureBundle::setSigningKey(EVP_PKEY* privateKey, const uint8_t* keyRecord, size_t recordLength) {
  if (!privateKey || !keyRecord || recordLength == 0 || EVP_PKEY_up_ref(privateKey) != 1) return false;
  signingKey_.reset(privateKey);
  keyRecord_.assign(keyRecord, keyRecord + recordLength);
  return true;
}

bool SignatureBundle::setChunkSize(uint32_t bytes) {
  // A reader refuses chunks larger than its own chunk size, the default.
  if (bytes == 0 || bytes > kDefaultChunkSize) return false;
  chunkSize_ = bytes;
  return true;
}

// ---- Writing. ----

bool SignatureBundle::create(const std::wstring& path, uint32_t fts, uint32_t fv1, uint32_t fv2) {
  close();
  resetState();
  file_ = openFileW(path, L"wb");
  if (!file_) return false;
  // Twelve magic bytes, one version byte and three little-endian words at 13, 17 and 21 fill the
  // 25 bytes. They go out unscrambled.
  uint8_t header[kHeaderSize];
  std::memcpy(header, kMagic, sizeof kMagic);
  header[12] = kVersion;
  putLe32(header + 13, fts);
  putLe32(header + 17, fv1);
  putLe32(header + 21, fv2);
  if (!writeFile(header, sizeof header)) {
    resetState();
    removeFileW(path);
    return false;
  }
  version_ = kVersion;
  fts_ = fts;
  fv1_ = fv1;
  fv2_ = fv2;
  // Starting the digest after the header leaves the header out of the checksum.
  sha1_.init();
  path_ = path;
  mode_ = kWriting;
  return true;
}

// Each piece is hashed before scrambling, because the trailer covers plain bytes. The scrambling
// is done on a copy, as the caller's data is const, and is keyed to the offset of the piece's
// first byte.
bool SignatureBundle::writeScrambled(const void* data, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> piece;
  while (count > 0) {
    const size_t n = std::min(count, kCopyPiece);
    sha1_.update(bytes, static_cast<int32_t>(n));
    piece.assign(bytes, bytes + n);
    scrambler_.apply(piece.data(), n, static_cast<uint64_t>(fileOffset_));
    if (!writeFile(piece.data(), n)) return false;
    bytes += n;
    count -= n;
  }
  return true;
}

namespace {

// Does no bounds check of its own: addEntry takes exactly the size it was given, in total.
struct MemorySource : SignatureBundle::ByteSource {
  const uint8_t* bytes;
  bool take(uint8_t* out, size_t count) override {
    std::memcpy(out, bytes, count);
    bytes += count;
    return true;
  }
};

// A file that shrinks after being measured gives a short read, which fails the entry; bytes added
// to it later are not taken.
struct FileSource : SignatureBundle::ByteSource {
  FILE* file;
  bool take(uint8_t* out, size_t count) override { return std::fread(out, 1, count, file) == count; }
};

struct StreamSource : SignatureBundle::ByteSource {
  SignatureBundle* bundle;
  BundleEntryStream* stream;
  bool take(uint8_t* out, size_t count) override { return bundle->read(out, 1, count, stream) == count; }
};

}  // namespace

// The checks come before the first write, so an entry refused by them leaves the bundle as it was.
bool SignatureBundle::addEntry(ByteSource& source, uint64_t size, const std::string& name) {
  if (mode_ != kWriting) return false;
  // A longer name, or one with a zero byte inside, would end the entry list for a reader.
  const size_t nameLength = name.size() + 1;
  if (nameLength > kMaxNameLength || name.find('\0') != std::string::npos) return false;
  if (size > static_cast<uint64_t>(kMaxEntrySize) || entriesWritten_ >= kMaxEntries) return false;
  // Rounds up: 5000000 bytes in chunks of 2097152 give 3 chunks, the last of 805696 bytes. An
  // empty entry has a count of 0 and no chunks.
  const uint64_t chunkCount = (size + chunkSize_ - 1) / chunkSize_;
  uint8_t word[4];
  putLe32(word, static_cast<uint32_t>(nameLength));
  if (!writeScrambled(word, 4) || !writeScrambled(name.c_str(), nameLength)) return false;
  putLe32(word, static_cast<uint32_t>(chunkCount));
  if (!writeScrambled(word, 4)) return false;

  std::vector<uint8_t> raw(static_cast<size_t>(std::min<uint64_t>(size, chunkSize_)));
  // Sized for the largest chunk, so the shorter last one fits too.
  std::vector<uint8_t> packed(compressBound(static_cast<uLong>(raw.size())));
  uint64_t rest = size;
  while (rest > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(rest, chunkSize_));
    if (!source.take(raw.data(), n)) return false;
    // On input this is the room available; compress replaces it with the length actually produced,
    // which is what gets stored.
    uLongf packedSize = compressBound(static_cast<uLong>(n));
    if (compress(packed.data(), &packedSize, raw.data(), static_cast<uLong>(n)) != Z_OK) return false;
    uint8_t sizes[8];
    putLe32(sizes, static_cast<uint32_t>(packedSize));
    putLe32(sizes + 4, static_cast<uint32_t>(n));
    if (!writeScrambled(sizes, 8) || !writeScrambled(packed.data(), packedSize)) return false;
    rest -= n;
  }
  ++entriesWritten_;
  return !writeFailed_;
}

bool SignatureBundle::addBuffer(const void* bytes, size_t length, const std::string& name) {
  // A null pointer is accepted with length 0 and makes an empty entry.
  if (!bytes && length > 0) return false;
  MemorySource source;
  source.bytes = static_cast<const uint8_t*>(bytes);
  return addEntry(source, length, name);
}

bool SignatureBundle::addFile(const std::wstring& sourcePath, const std::string& name) {
  if (mode_ != kWriting) return false;
  FILE* file = openFileW(sourcePath, L"rb");
  if (!file) return false;
  const int64_t size = fileSizeOf(file);
  FileSource source;
  source.file = file;
  const bool ok = size >= 0 && addEntry(source, static_cast<uint64_t>(size), name);
  std::fclose(file);
  return ok;
}

bool SignatureBundle::addFile(const std::string& sourcePathUtf8, const std::string& name) {
  return addFile(fromUtf8(sourcePathUtf8), name);
}

bool SignatureBundle::copyEntry(SignatureBundle& source, BundleEntryStream* stream, const std::string& name) {
  if (mode_ != kWriting || !stream || &source == this) return false;
  // Rewinding copies the whole entry wherever the stream stood. The bytes are read through the
  // source bundle and compressed again, so the copy follows this bundle's chunk size. The stream's
  // position is not restored.
  if (source.seek(stream, 0, 0) != 0) return false;
  StreamSource reader;
  reader.bundle = &source;
  reader.stream = stream;
  return addEntry(reader, static_cast<uint64_t>(stream->size), name);
}

// The layout is signature length, signature, key record length, key record. A 256-byte signature
// with a 300-byte record makes 4 + 256 + 4 + 300 = 564 bytes.
bool SignatureBundle::makeSignatureBlock(std::vector<uint8_t>& block) {
  std::vector<uint8_t> signature;
  if (!signFileSha1(path_, signingKey_.get(), signature)) return false;
  block.clear();
  appendLe32(block, static_cast<uint32_t>(signature.size()));
  block.insert(block.end(), signature.begin(), signature.end());
  appendLe32(block, static_cast<uint32_t>(keyRecord_.size()));
  block.insert(block.end(), keyRecord_.begin(), keyRecord_.end());
  return block.size() <= kSignatureBlockCapacity;
}

bool SignatureBundle::close(const uint8_t* signatureBlock, size_t blockLength) {
  if (mode_ == kClosed) return false;
  if (mode_ == kReading) {
    resetState();
    return true;
  }

  // A zero where the next name length would stand ends the list. No entry can look like this,
  // since its length counts the terminating zero and is at least 1. The word is part of the
  // checksum, so it must precede final.
  uint8_t terminator[4] = {0, 0, 0, 0};
  writeScrambled(terminator, 4);
  uint8_t digest[kTrailerSize];
  sha1_.final(digest);
  bool ok = !writeFailed_;
  // Closing flushes buffered bytes to disk before makeSignatureBlock opens the file by path. At
  // that point the file ends with the terminator, so the tail is not part of what is signed.
  if (std::fclose(file_) != 0) ok = false;
  file_ = nullptr;

  std::vector<uint8_t> block;
  // A block from the caller takes precedence over the signing key. If the block is too long or
  // signing fails, the digest is still appended but the result is false.
  if (signatureBlock && blockLength > 0) {
    if (blockLength <= kSignatureBlockCapacity)
      block.assign(signatureBlock, signatureBlock + blockLength);
    else
      ok = false;
  } else if (signingKey_) {
    if (!makeSignatureBlock(block)) {
      block.clear();
      ok = false;
    }
  }

  FILE* tail = openFileW(path_, L"ab");
  if (!tail) {
    debugTrace("Couldn't create bundle");
    removeFileW(path_);
    resetState();
    return false;
  }
  // Length and tag follow the block, so they sit at fixed distances from the end of the file: the
  // digest starts 20 bytes before it, the tag 24 and the length 28.
  if (!block.empty()) {
    uint8_t lengthWord[4];
    putLe32(lengthWord, static_cast<uint32_t>(block.size()));
    if (std::fwrite(block.data(), 1, block.size(), tail) != block.size() || std::fwrite(lengthWord, 1, 4, tail) != 4 ||
        std::fwrite(kSignatureTag, 1, 4, tail) != 4)
      ok = false;
  }
  if (std::fwrite(digest, 1, sizeof digest, tail) != sizeof digest) ok = false;
  if (std::fclose(tail) != 0) ok = false;
  resetState();
  return ok;
}
