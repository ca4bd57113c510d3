/*
 * Fills a scan result's digests and its CRC-32 of the leading bytes, either by streaming a
 * descriptor or from a buffer in memory. The bits in hashFlags record which values are already
 * present, so both routes compute only what is absent and set a bit once its value is stored. The
 * descriptor route feeds each chunk to all the wanted digests in one pass, so the file is read
 * once however many are needed.
 */
#include "scanner/FileScanResult.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "foundation/Md5Digest.h"
#include "foundation/Sha1Digest.h"
#include "foundation/VlPerfMon.h"

namespace {

constexpr size_t kReadChunk = 65536;

struct EvpContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using EvpContext = std::unique_ptr<EVP_MD_CTX, EvpContextFree>;

// SHA-256 context; a context that fails at any step simply yields no digest.
class Sha256Pass {
 public:
  Sha256Pass() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(const void* data, size_t length) {
    // A failed step clears ok_ for good, so later updates do nothing and final() returns false.
    if (ok_) ok_ = EVP_DigestUpdate(context_.get(), data, length) == 1;
  }
  bool final(uint8_t out[32]) {
    unsigned int length = 0;
    return ok_ && EVP_DigestFinal_ex(context_.get(), out, &length) == 1 && length == 32;
  }

 private:
  EvpContext context_;
  bool ok_ = false;
};

uint32_t crcOfHead(const uint8_t* data, uint64_t length) {
  // Clamp in 64 bits before the cast to uInt, which could otherwise wrap: 4 GiB plus 1 would
  // become 1.
  const uint64_t n = length < kCrcHeadLength ? length : kCrcHeadLength;
  return static_cast<uint32_t>(::crc32(0L, data, static_cast<uInt>(n)));
}

ssize_t readSome(int descriptor, void* buffer, size_t length) {
  for (;;) {
    const ssize_t n = ::read(descriptor, buffer, length);
    // Only a read interrupted by a signal is retried; end of file (0), short counts and other
    // errors go back to the caller.
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

void FileScanResult::computeHashes(int descriptor, const std::wstring& /*path*/) {
  // Comparing with the whole mask means one missing hash is enough to go on.
  if ((hashFlags & kScanHashes) == kScanHashes || descriptor == -1) return;
  VlPerformance::ScopeTimer timer =
      VlPerformance::VlPerfMon::GetInstance().StartScopeTimer("Scanner.Scan.CalcHash1");
  hashDescriptor(descriptor);
}

bool FileScanResult::hashDescriptor(int descriptor) {
  if ((hashFlags & kScanHashes) == kScanHashes) return true;
  const bool wantMd5 = !(hashFlags & kHashMd5);
  const bool wantSha1 = !(hashFlags & kHashSha1);
  const bool wantSha256 = !(hashFlags & kHashSha256);

  // Sizes are 64-bit throughout: a file past 4 GiB is read to its end like any other.
  struct stat status {};
  const uint64_t size =
      ::fstat(descriptor, &status) == 0 && status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
  ::lseek(descriptor, 0, SEEK_SET);

  Md5Digest md5State;
  Sha1Digest sha1State;
  Sha256Pass sha256State;
  if (wantMd5) md5State.init();
  if (wantSha1) sha1State.init();

  std::vector<uint8_t> chunk(kReadChunk);
  uint64_t total = 0;
  // The size taken at the start bounds the loop, so bytes appended meanwhile are not hashed. A
  // 150000-byte file is asked for as 65536, 65536 and 18928 bytes when reads come back full. An
  // empty file skips the loop, giving digests of empty input and no CRC bit.
  while (total < size) {
    const uint64_t left = size - total;
    const size_t want = left < kReadChunk ? static_cast<size_t>(left) : kReadChunk;
    const ssize_t got = readSome(descriptor, chunk.data(), want);
    // An error or an early end of file stops here before any digest is stored, though the CRC may
    // already be set from the first chunk.
    if (got <= 0) return false;
    const auto n = static_cast<size_t>(got);
    // Setting the bit on the first chunk keeps later chunks from replacing the CRC of the head.
    if (!(hashFlags & kHashCrc32)) {
      crc32 = crcOfHead(chunk.data(), n);
      hashFlags |= kHashCrc32;
    }
    if (wantSha1) sha1State.update(chunk.data(), static_cast<int32_t>(n));
    if (wantMd5) md5State.update(chunk.data(), static_cast<uint32_t>(n));
    if (wantSha256) sha256State.update(chunk.data(), n);
    total += n;
  }

  if (wantSha1) {
    sha1State.final(sha1);
    hashFlags |= kHashSha1;
  }
  if (wantMd5) {
    md5State.final();
    std::copy(md5State.digest, md5State.digest + 16, md5);
    hashFlags |= kHashMd5;
  }
  // The bit is set only if the digest succeeded, so a failed SHA-256 stays marked as absent while
  // the call still returns true.
  if (wantSha256 && sha256State.final(sha256)) hashFlags |= kHashSha256;
  return true;
}

void FileScanResult::computeBufferHashes(const void* buffer, uint64_t length) {
  if ((hashFlags & kScanHashes) == kScanHashes) return;
  VlPerformance::ScopeTimer timer =
      VlPerformance::VlPerfMon::GetInstance().StartScopeTimer("Scanner.Scan.CalcHashBuffer");
  // A null, empty or over-limit buffer leaves the flags and stored hashes untouched.
  if (!buffer || length < 1 || length > kMaxHashedBufferLength) return;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (!(hashFlags & kHashSha1)) {
    sha1Digest(sha1, bytes, static_cast<int32_t>(length));
    hashFlags |= kHashSha1;
  }
  if (!(hashFlags & kHashMd5)) {
    md5Digest(md5, bytes, static_cast<int32_t>(length));
    hashFlags |= kHashMd5;
  }
  if (!(hashFlags & kHashSha256)) {
    Sha256Pass pass;
    pass.update(bytes, static_cast<size_t>(length));
    if (pass.final(sha256)) hashFlags |= kHashSha256;
  }
  if (!(hashFlags & kHashCrc32)) {
    crc32 = crcOfHead(bytes, length);
    hashFlags |= kHashCrc32;
  }
}
