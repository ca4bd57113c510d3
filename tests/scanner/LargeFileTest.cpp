// A sparse file just past 4 GiB must be mapped whole and hashed whole: with 32-bit lengths it
// would count as a 3-byte file and escape every engine.
#include <gtest/gtest.h>

#include "scanner/core/FileScanResult.h"
#include "scanner/files/MappedFile.h"
#include "scanner/support/ScannerTestSupport.h"

namespace {

constexpr uint64_t kSize = (1ull << 32) + 3;
// Of 4 GiB of zeros followed by "end", as sha256sum prints it.
constexpr const char* kSha256 = "318e01702cd7413290bc5004d33f5a0bc296ca51e70ed23a0c41922589640900";
// zlib's CRC-32 of 4096 zero bytes.
constexpr uint32_t kCrcOfZeroHead = 0xc71c0011;

TEST(LargeFileTest, FilePast4GiBIsMappedAndHashedWhole) {
  TempDir dir;
  const std::string path = dir.file("sparse");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  if (::ftruncate(fd, static_cast<off_t>(kSize)) != 0) {
    ::close(fd);
    GTEST_SKIP() << "the file system refuses a sparse file past 4 GiB";
  }
  // The last bytes differ from the zeros, so a cut view or a cut hash shows.
  ASSERT_EQ(::pwrite(fd, "end", 3, static_cast<off_t>(kSize - 3)), 3);

  {
    MappedFile view(fd, L"", 4);
    ASSERT_EQ(view.answer(), MapAnswer::Mapped);
    ASSERT_EQ(view.size(), kSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()) + kSize - 3, 3), "end");
  }

  // The pass reads the whole file once for every missing digest. MD5 and SHA-1 are marked known
  // here only to keep the test short (they cost about 35 s at this size); the read loop they
  // would share is the one under test, and their values are checked against the tools on
  // smaller files.
  FileScanResult result;
  result.hashFlags = kHashMd5 | kHashSha1;
  result.computeHashes(fd, L"");
  ::close(fd);
  EXPECT_EQ(result.hashFlags, kScanHashes);
  EXPECT_EQ(hexLower(result.sha256, 32), kSha256);
  EXPECT_EQ(result.crc32, kCrcOfZeroHead);
}

}  // namespace
