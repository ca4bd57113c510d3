// The scan's digest pass alone (MD5, SHA-1, SHA-256 and the head's CRC-32 over bytes a scan
// already holds, and over a file it reads), against each digest taken on its own over the same
// bytes: the pass should cost no more than the sum of its parts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "scanner/core/FileScanResult.h"

namespace {

std::vector<uint8_t> bytesOf(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 12345;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// A scratch file of the given bytes, open for reading; removed at once (the descriptor keeps it).
int scratchFile(const std::vector<uint8_t>& bytes) {
  char name[] = "/tmp/scan_digests_XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) std::abort();
  ::unlink(name);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  return fd;
}

void HeldPass(benchmark::State& state) {
  const std::vector<uint8_t> bytes = bytesOf(static_cast<size_t>(state.range(0)));
  const int fd = scratchFile(bytes);
  for (auto _ : state) {
    FileScanResult result;
    result.computeHashes(fd, L"", {}, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(result.md5);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void ReadPass(benchmark::State& state) {
  const std::vector<uint8_t> bytes = bytesOf(static_cast<size_t>(state.range(0)));
  const int fd = scratchFile(bytes);
  for (auto _ : state) {
    FileScanResult result;
    result.computeHashes(fd, L"");
    benchmark::DoNotOptimize(result.md5);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One digest on its own, one call over the whole buffer.
void Alone(benchmark::State& state, const char* name) {
  const std::vector<uint8_t> bytes = bytesOf(static_cast<size_t>(state.range(0)));
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned int length = 0;
    EVP_DigestInit_ex2(context, md, nullptr);
    EVP_DigestUpdate(context, bytes.data(), bytes.size());
    EVP_DigestFinal_ex(context, out, &length);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(HeldPass)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK(ReadPass)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK_CAPTURE(Alone, md5, "MD5")->Arg(1 << 20);
BENCHMARK_CAPTURE(Alone, sha1, "SHA1")->Arg(1 << 20);
BENCHMARK_CAPTURE(Alone, sha256, "SHA256")->Arg(1 << 20);
BENCHMARK_MAIN();
