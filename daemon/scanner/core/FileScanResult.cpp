#include "scanner/core/FileScanResult.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/VlPerfMon.h"

namespace {

// Large enough that a big file costs few reads, small enough to stay in the cache.
constexpr size_t kReadChunk = 262144;
// From this size on, MD5 and SHA-1 each run on a thread of their own beside the rest of the pass,
// reading the file for themselves: whoever waits for the digests of a large file (an opener held
// by the guard above all) waits for the slowest one instead of all of them in turn. Below it, a
// thread costs more than it saves.
constexpr uint64_t kSideBySideDigestBytes = 1ull << 20;

struct EvpContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using EvpContext = std::unique_ptr<EVP_MD_CTX, EvpContextFree>;

struct EvpMdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// The algorithms, fetched once for the process: the implicit fetch behind EVP_md5() and its
// kin costs more than the digest of a small file.
enum Algorithm { kMd5, kSha1, kSha256, kSha512, kAlgorithms };
const EVP_MD* algorithm(Algorithm which) {
  static const std::unique_ptr<EVP_MD, EvpMdFree> fetched[kAlgorithms] = {
      std::unique_ptr<EVP_MD, EvpMdFree>(EVP_MD_fetch(nullptr, "MD5", nullptr)),
      std::unique_ptr<EVP_MD, EvpMdFree>(EVP_MD_fetch(nullptr, "SHA1", nullptr)),
      std::unique_ptr<EVP_MD, EvpMdFree>(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
      std::unique_ptr<EVP_MD, EvpMdFree>(EVP_MD_fetch(nullptr, "SHA512", nullptr))};
  return fetched[which].get();
}

// The digests a pass computes, each through its own context; the contexts are the thread's
// and are set up again for every pass. A context that fails at any step yields no digest.
class DigestPass {
 public:
  explicit DigestPass(const bool wanted[kAlgorithms]) {
    thread_local EvpContext contexts[kAlgorithms];
    for (int i = 0; i < kAlgorithms; ++i) {
      if (!wanted[i]) continue;
      if (!contexts[i]) contexts[i].reset(EVP_MD_CTX_new());
      context_[i] = contexts[i].get();
      ok_[i] = context_[i] && algorithm(static_cast<Algorithm>(i)) &&
               EVP_DigestInit_ex2(context_[i], algorithm(static_cast<Algorithm>(i)), nullptr) == 1;
    }
  }
  void update(const void* data, size_t length) {
    for (int i = 0; i < kAlgorithms; ++i)
      if (ok_[i]) ok_[i] = EVP_DigestUpdate(context_[i], data, length) == 1;
  }
  bool final(Algorithm which, uint8_t* out, unsigned int size) {
    unsigned int length = 0;
    return ok_[which] && EVP_DigestFinal_ex(context_[which], out, &length) == 1 && length == size;
  }

 private:
  EVP_MD_CTX* context_[kAlgorithms] = {};
  bool ok_[kAlgorithms] = {};
};

uint32_t crcOfHead(const uint8_t* data, uint64_t length) {
  const uint64_t n = length < kCrcHeadLength ? length : kCrcHeadLength;
  return static_cast<uint32_t>(::crc32(0L, data, static_cast<uInt>(n)));
}

ssize_t readSome(int descriptor, void* buffer, size_t length) {
  for (;;) {
    const ssize_t n = ::read(descriptor, buffer, length);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// One digest of the first `size` bytes, on a thread of its own: from `held` when given, else
// read through the descriptor at explicit offsets, so the caller's own reads and the file
// offset are left alone. No digest when the file ends early or a step fails.
class SideDigest {
 public:
  SideDigest(Algorithm which, int descriptor, const uint8_t* held, uint64_t size) : which_(which) {
    thread_ = std::thread([this, descriptor, held, size] {
      bool only[kAlgorithms] = {};
      only[which_] = true;
      DigestPass pass(only);
      std::unique_ptr<uint8_t[]> chunk(held ? nullptr : new uint8_t[kReadChunk]);
      for (uint64_t total = 0; total < size;) {
        if (stop_.load(std::memory_order_relaxed)) return;
        const size_t want = size - total < kReadChunk ? static_cast<size_t>(size - total) : kReadChunk;
        if (held) {
          pass.update(held + total, want);
          total += want;
          continue;
        }
        const ssize_t got = ::pread(descriptor, chunk.get(), want, static_cast<off_t>(total));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        pass.update(chunk.get(), static_cast<size_t>(got));
        total += static_cast<uint64_t>(got);
      }
      length_ = static_cast<unsigned int>(EVP_MD_get_size(algorithm(which_)));
      ok_ = length_ <= sizeof digest_ && pass.final(which_, digest_, length_);
    });
  }
  // Not taken (the pass failed): the thread stops at its next chunk instead of reading on.
  ~SideDigest() {
    stop_.store(true, std::memory_order_relaxed);
    wait();
  }
  SideDigest(const SideDigest&) = delete;
  SideDigest& operator=(const SideDigest&) = delete;

  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  // After wait: copies the digest out when there is one of `size` bytes.
  bool take(uint8_t* out, unsigned int size) const {
    if (!ok_ || length_ != size) return false;
    std::copy(digest_, digest_ + size, out);
    return true;
  }
  Algorithm which() const { return which_; }

 private:
  const Algorithm which_;
  uint8_t digest_[EVP_MAX_MD_SIZE] = {};
  unsigned int length_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

void FileScanResult::computeHashes(int descriptor, const std::wstring& /*path*/, const ChunkReader& reader,
                                   const uint8_t* held, uint64_t heldLength) {
  if ((hashFlags & kScanHashes) == kScanHashes || descriptor == -1) return;
  VlPerformance::ScopeTimer timer = VlPerformance::VlPerfMon::GetInstance().StartScopeTimer("Scanner.Scan.CalcHash1");
  hashDescriptor(descriptor, false, reader, held, heldLength);
}

bool FileScanResult::hashDescriptor(int descriptor, bool withSha512, const ChunkReader& reader, const uint8_t* held,
                                    uint64_t heldLength) {
  const uint32_t asked = kScanHashes | (withSha512 ? kHashSha512 : 0);
  if ((hashFlags & asked) == asked) return true;
  const bool wanted[kAlgorithms] = {!(hashFlags & kHashMd5), !(hashFlags & kHashSha1), !(hashFlags & kHashSha256),
                                    withSha512 && !(hashFlags & kHashSha512)};

  const bool allDigests = (hashFlags & kFileDigests) == 0;
  // Sizes are 64-bit throughout: a file past 4 GiB is read to its end like any other.
  struct stat status {};
  const bool statusKnown = ::fstat(descriptor, &status) == 0;
  const uint64_t size = statusKnown && status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;

  // MD5 and SHA-1 of a large file beside the pass; where no thread can be started, in it.
  bool inPass[kAlgorithms];
  std::copy(wanted, wanted + kAlgorithms, inPass);
  std::vector<std::unique_ptr<SideDigest>> sides;
  if (size >= kSideBySideDigestBytes) {
    const uint8_t* const whole = held != nullptr && heldLength == size ? held : nullptr;
    for (const Algorithm which : {kMd5, kSha1}) {
      if (!wanted[which]) continue;
      try {
        sides.push_back(std::make_unique<SideDigest>(which, descriptor, whole, size));
        inPass[which] = false;
      } catch (const std::system_error&) {
      }
    }
  }
  DigestPass pass(inPass);
  const auto take = [&](uint64_t offset, const uint8_t* bytes, size_t n) {
    if (!(hashFlags & kHashCrc32)) {
      crc32 = crcOfHead(bytes, n);
      hashFlags |= kHashCrc32;
    }
    pass.update(bytes, n);
    if (reader) reader(offset, bytes, n);
  };
  if (held != nullptr && heldLength == size) {
    // Chunk by chunk all the same, so each chunk is still in the cache for the next digest.
    for (uint64_t total = 0; total < size;) {
      const size_t n = size - total < kReadChunk ? static_cast<size_t>(size - total) : kReadChunk;
      take(total, held + total, n);
      total += n;
    }
    // Where a read to the end would have left it.
    ::lseek(descriptor, static_cast<off_t>(size), SEEK_SET);
  } else {
    ::lseek(descriptor, 0, SEEK_SET);
    // The thread's read buffer, made once: a scan thread hashes file after file.
    thread_local std::unique_ptr<uint8_t[]> chunk(new uint8_t[kReadChunk]);
    uint64_t total = 0;
    while (total < size) {
      const uint64_t left = size - total;
      const size_t want = left < kReadChunk ? static_cast<size_t>(left) : kReadChunk;
      const ssize_t got = readSome(descriptor, chunk.get(), want);
      if (got <= 0) return false;
      take(total, chunk.get(), static_cast<size_t>(got));
      total += static_cast<size_t>(got);
    }
  }

  const struct {
    Algorithm which;
    uint8_t* out;
    unsigned int size;
    uint32_t flag;
  } outputs[] = {{kMd5, md5, 16, kHashMd5},
                 {kSha1, sha1, 20, kHashSha1},
                 {kSha256, sha256, 32, kHashSha256},
                 {kSha512, sha512, 64, kHashSha512}};
  for (const auto& output : outputs)
    if (inPass[output.which] && pass.final(output.which, output.out, output.size)) hashFlags |= output.flag;
  for (const std::unique_ptr<SideDigest>& side : sides) {
    side->wait();
    for (const auto& output : outputs)
      if (output.which == side->which() && side->take(output.out, output.size)) hashFlags |= output.flag;
  }
  // The file as it was before the pass. Whoever takes these digests later compares it with the
  // file as it is then; a write during the pass changes the change time as much as one after it,
  // so a second look here would add nothing.
  if (allDigests && statusKnown && (hashFlags & kFileDigests) == kFileDigests)
    hashedIdentity = identityFromStat(status);
  return true;
}

void FileScanResult::computeBufferHashes(const void* buffer, uint64_t length) {
  if ((hashFlags & kScanHashes) == kScanHashes) return;
  VlPerformance::ScopeTimer timer =
      VlPerformance::VlPerfMon::GetInstance().StartScopeTimer("Scanner.Scan.CalcHashBuffer");
  if (!buffer || length < 1 || length > kMaxHashedBufferLength) return;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const bool wanted[kAlgorithms] = {!(hashFlags & kHashMd5), !(hashFlags & kHashSha1), !(hashFlags & kHashSha256),
                                    false};
  DigestPass pass(wanted);
  pass.update(bytes, static_cast<size_t>(length));
  if (wanted[kMd5] && pass.final(kMd5, md5, 16)) hashFlags |= kHashMd5;
  if (wanted[kSha1] && pass.final(kSha1, sha1, 20)) hashFlags |= kHashSha1;
  if (wanted[kSha256] && pass.final(kSha256, sha256, 32)) hashFlags |= kHashSha256;
  if (!(hashFlags & kHashCrc32)) {
    crc32 = crcOfHead(bytes, length);
    hashFlags |= kHashCrc32;
  }
}
