#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Sha1Digest.h"
#include "signatures/BundleEntry.h"
#include "signatures/BundleEntryStream.h"
#include "signatures/BundleKeys.h"
#include "signatures/BundleScrambler.h"

// The signed signature bundle: a header of three words, named entries cut into zlib chunks,
// all scrambled, a SHA-1 trailer of the plain bytes and, in a signed bundle, an RSA signature
// block whose signing key is certified by the master key. One object reads or writes one file.
//
// Every length and count in a file is checked, in 64-bit arithmetic, against the bytes the
// file holds and against the caps below before anything is read or allocated: the reader
// meets these files before they are authenticated.
class SignatureBundle {
 public:
  static constexpr char kMagic[12] = {'V', 'L', 'B', 'U', 'N', 'D', 'L', 'E', '!', '\r', '\n', 0};
  static constexpr uint8_t kVersion = 1;
  static constexpr int64_t kHeaderSize = 25;
  static constexpr int64_t kTrailerSize = 20;
  static constexpr uint32_t kDefaultChunkSize = 2097152;
  static constexpr uint32_t kMaxNameLength = 255;  // with the terminating zero
  static constexpr size_t kSignatureBlockCapacity = 8192;
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxStreams = 32;
  // Entry sizes and stream positions are 32-bit signed.
  static constexpr int64_t kMaxEntrySize = 0x7FFFFFFF;
  static constexpr int64_t kMaxFileSize = 0x7FFFFFFF;
  static constexpr char kSignatureTag[4] = {'V', 'L', 'S', 'G'};
  static constexpr const char* kDefaultGoal = "AVSG";

  enum Mode { kClosed = 0, kReading = 1, kWriting = 2 };

  SignatureBundle();
  ~SignatureBundle();
  SignatureBundle(const SignatureBundle&) = delete;
  SignatureBundle& operator=(const SignatureBundle&) = delete;

  static bool peekHeader(const std::wstring& path, uint32_t* fts, uint32_t* fv1, uint32_t* fv2);

  bool open(const std::wstring& path, bool noValidate = false);
  bool create(const std::wstring& path, uint32_t fts, uint32_t fv1, uint32_t fv2);
  // Finishes a bundle being written (a block given here is used as its signature block; else it
  // is signed when a signing key is set) or releases a bundle being read. True when it was open
  // and, for a bundle being written, every byte of the trailer and signature went out.
  bool close(const uint8_t* signatureBlock = nullptr, size_t blockLength = 0);

  bool isOpen() const { return mode_ != kClosed; }
  Mode mode() const { return mode_; }
  const std::wstring& path() const { return path_; }

  bool headerWords(uint32_t* fts, uint32_t* fv1, uint32_t* fv2) const;
  std::vector<std::string> entryNames() const;

  BundleEntryStream* openEntry(const std::string& name);
  void closeEntry(BundleEntryStream* stream);
  size_t read(void* buffer, size_t itemSize, size_t itemCount, BundleEntryStream* stream);
  char* readLine(char* buffer, int capacity, BundleEntryStream* stream);
  int seek(BundleEntryStream* stream, int32_t offset, int whence);
  int64_t tell(BundleEntryStream* stream) const;
  void setCacheLimit(int32_t limit, BundleEntryStream* stream);

  bool readWholeEntry(const std::string& name, std::string& out);
  bool extractEntry(const std::wstring& outputPath, const std::string& name);
  bool extractEntry(const std::string& outputPathUtf8, const std::string& name);

  bool addFile(const std::wstring& sourcePath, const std::string& name);
  bool addFile(const std::string& sourcePathUtf8, const std::string& name);
  bool addBuffer(const void* bytes, size_t length, const std::string& name);
  bool copyEntry(SignatureBundle& source, BundleEntryStream* stream, const std::string& name);

  // Copies the block kept from the last validation into buffer (room for 8192 bytes).
  size_t signatureBlock(uint8_t* buffer) const;
  const std::vector<uint8_t>& signatureBlockBytes() const { return signatureBlock_; }

  bool setScrambleKey(const uint8_t* key, size_t length);
  void setSignatureRequired(bool required) { signatureRequired_ = required; }
  bool signatureRequired() const { return signatureRequired_; }
  // The key is shared with the caller (reference counted).
  bool setSigningKey(EVP_PKEY* privateKey, const uint8_t* keyRecord, size_t recordLength);
  void setKeyGoal(const std::string& goal) { goal_ = goal; }
  bool setChunkSize(uint32_t bytes);
  // The DER file of the trusted master key; the build-time path unless a local caller (a test,
  // the release tool) names another.
  void setMasterKeyPath(const std::string& path) { masterKeyPath_ = path; }
  const std::string& masterKeyPath() const { return masterKeyPath_; }

  bool applyPatch(const std::wstring& patchPath);

  // Where the bytes of an entry being added come from (a file, memory, another bundle).
  struct ByteSource {
    virtual ~ByteSource() = default;
    virtual bool take(uint8_t* out, size_t count) = 0;
  };

 private:
  void resetState();
  bool seekFile(int64_t offset);
  bool readFile(void* out, size_t count);
  bool writeFile(const void* data, size_t count);

  bool validate();
  // Sequential reads of the scrambled range, bounded by limit_. In validation the stored bytes
  // go to the verifier; plain bytes go to the checksum while hashing_ is set.
  bool readScrambled(void* out, size_t count);
  bool passScrambled(uint64_t count, bool hashData);
  bool readScrambledU32(uint32_t& value);
  // Reads the next entry's name and chunk table from the sequential position (leaving it after
  // the entry's last chunk). False at the end of the list or on damage; damaged is set then.
  bool readEntryTable(BundleEntry& entry, bool& damaged);
  bool skipToEntry(const std::string& name, BundleEntry& entry);
  enum ChunkLoad { kChunkLoaded, kChunkUnread, kChunkNotInflated };
  int loadChunk(const BundleChunk& chunk, std::vector<uint8_t>& out);
  const uint8_t* chunkAt(BundleEntryStream* stream, int64_t position, size_t& available);

  bool writeScrambled(const void* data, size_t count);
  bool addEntry(ByteSource& source, uint64_t size, const std::string& name);
  bool makeSignatureBlock(std::vector<uint8_t>& block);

  FILE* file_ = nullptr;
  int64_t fileOffset_ = 0;
  int64_t limit_ = 0;  // end of the range the sequential reader may touch
  uint32_t chunkSize_ = kDefaultChunkSize;
  Mode mode_ = kClosed;
  std::wstring path_;
  uint8_t version_ = 0;
  uint32_t fts_ = 0, fv1_ = 0, fv2_ = 0;

  BundleScrambler scrambler_;
  Sha1Digest sha1_;
  bool hashing_ = false;
  EVP_MD_CTX* verifier_ = nullptr;  // only while validating
  bool writeFailed_ = false;
  size_t entriesWritten_ = 0;

  EvpKey signingKey_;
  std::vector<uint8_t> keyRecord_;
  bool signatureRequired_ = true;
  std::string goal_ = kDefaultGoal;
  std::string masterKeyPath_;
  std::vector<uint8_t> signatureBlock_;

  std::vector<std::unique_ptr<BundleEntryStream>> streams_;
  std::vector<BundleEntry> entries_;
};
