#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>

#include "scanner/archives/ArchiveSignatures.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/files/MappedFile.h"
#include "scanner/files/TextHelpers.h"
#include "scanner/support/ScannerTestSupport.h"

namespace {

struct Digests {
  std::string md5, sha1, sha256;
};

Digests toolDigests(const std::string& path) {
  return {firstWordOf("md5sum '" + path + "'"), firstWordOf("sha1sum '" + path + "'"),
          firstWordOf("sha256sum '" + path + "'")};
}

uint32_t crcOfHead(const std::vector<uint8_t>& bytes) {
  const size_t n = bytes.size() < 4096 ? bytes.size() : 4096;
  return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(n)));
}

// Sizes around the 4 KiB CRC window, the read chunk, and the 1 MiB from which MD5 and SHA-1 run
// on threads of their own.
TEST(ScanHashingTest, OnePassDigestsEqualTheSystemTools) {
  TempDir dir;
  const size_t sizes[] = {0,     1,      4095,           4096,     4097,           65535,         65536,
                          65537, 200001, (1u << 20) - 1, 1u << 20, (4u << 20) + 1, (9u << 20) + 7};
  for (size_t size : sizes) {
    const std::string path = dir.file("f" + std::to_string(size));
    const std::vector<uint8_t> bytes = patternBytes(size, static_cast<uint32_t>(size));
    ASSERT_TRUE(writeBytes(path, bytes));
    const Digests expected = toolDigests(path);
    ASSERT_EQ(expected.md5.size(), 32u) << "md5sum missing";

    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 7, SEEK_SET);  // the pass starts at offset 0 wherever the caller left the file
    FileScanResult result;
    result.computeHashes(fd, L"ignored");
    // A view the caller holds stands in for the read while it is as long as the file; a view
    // of another length (the file changed since it was read) is not used.
    for (const std::vector<uint8_t>& held : {bytes, patternBytes(size + 1, 99)}) {
      FileScanResult fromView;
      fromView.computeHashes(fd, L"ignored", {}, held.data(), held.size());
      EXPECT_EQ(hexLower(fromView.md5, 16), expected.md5) << size << " " << held.size();
      EXPECT_EQ(hexLower(fromView.sha1, 20), expected.sha1) << size << " " << held.size();
      EXPECT_EQ(hexLower(fromView.sha256, 32), expected.sha256) << size << " " << held.size();
      EXPECT_EQ(fromView.crc32, result.crc32) << size;
      EXPECT_EQ(fromView.hashFlags, result.hashFlags) << size;
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(size));
    }
    ::close(fd);

    EXPECT_EQ(hexLower(result.md5, 16), expected.md5) << size;
    EXPECT_EQ(hexLower(result.sha1, 20), expected.sha1) << size;
    EXPECT_EQ(hexLower(result.sha256, 32), expected.sha256) << size;
    // An empty file has no first chunk, so it gets no CRC-32.
    const uint32_t flags = size == 0 ? (kHashMd5 | kHashSha1 | kHashSha256) : kScanHashes;
    EXPECT_EQ(result.hashFlags, flags) << size;
    if (size > 0) {
      EXPECT_EQ(result.crc32, crcOfHead(bytes)) << size;
    }

    // The buffer form gives the same digests for the same bytes.
    FileScanResult fromBuffer;
    fromBuffer.computeBufferHashes(bytes.data(), bytes.size());
    if (size == 0) {
      EXPECT_EQ(fromBuffer.hashFlags, 0u);
    } else {
      EXPECT_EQ(fromBuffer.hashFlags, kScanHashes);
      EXPECT_EQ(0, std::memcmp(fromBuffer.md5, result.md5, 16));
      EXPECT_EQ(0, std::memcmp(fromBuffer.sha1, result.sha1, 20));
      EXPECT_EQ(0, std::memcmp(fromBuffer.sha256, result.sha256, 32));
      EXPECT_EQ(fromBuffer.crc32, result.crc32);
    }
  }
}

TEST(ScanHashingTest, OnlyMissingDigestsAreComputed) {
  TempDir dir;
  const std::string path = dir.file("f");
  const std::vector<uint8_t> bytes = patternBytes(100000, 3);
  ASSERT_TRUE(writeBytes(path, bytes));
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  struct Case {
    uint32_t preset;
  } cases[] = {{kHashMd5 | kHashSha1 | kHashSha256}, {kHashCrc32}, {kHashSha1 | kHashCrc32}, {0}};
  for (const Case& c : cases) {
    FileScanResult result;
    result.hashFlags = c.preset;
    std::memset(result.md5, 0xAA, 16);
    std::memset(result.sha1, 0xAA, 20);
    std::memset(result.sha256, 0xAA, 32);
    result.crc32 = 0xAAAAAAAA;
    EXPECT_TRUE(result.hashDescriptor(fd));
    EXPECT_EQ(result.hashFlags, kScanHashes);
    // Digests already known keep their (here deliberately false) values.
    EXPECT_EQ(result.md5[0] == 0xAA, (c.preset & kHashMd5) != 0);
    EXPECT_EQ(result.sha1[0] == 0xAA, (c.preset & kHashSha1) != 0);
    EXPECT_EQ(result.sha256[0] == 0xAA, (c.preset & kHashSha256) != 0);
    EXPECT_EQ(result.crc32 == 0xAAAAAAAA, (c.preset & kHashCrc32) != 0);
  }

  // All four known: the file is not touched at all.
  ::lseek(fd, 11, SEEK_SET);
  FileScanResult complete;
  complete.hashFlags = kScanHashes;
  complete.computeHashes(fd, L"");
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 11);
  ::close(fd);
}

TEST(ScanHashingTest, FailedReadsLeaveDigestsUnset) {
  TempDir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(writeBytes(path, patternBytes(1000, 1)));
  const int writeOnly = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(writeOnly, 0);
  FileScanResult result;
  EXPECT_FALSE(result.hashDescriptor(writeOnly));
  EXPECT_EQ(result.hashFlags, 0u);
  ::close(writeOnly);

  FileScanResult untouched;
  untouched.computeHashes(-1, L"");
  EXPECT_EQ(untouched.hashFlags, 0u);
}

TEST(ScanHashingTest, BufferHashesOnlyUpTo50MiB) {
  struct Case {
    size_t length;
    bool hashed;
  } cases[] = {{0, false}, {1, true}, {52428801, false}, {62914560, false}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.length, 'x');
    FileScanResult result;
    result.computeBufferHashes(bytes.data(), bytes.size());
    EXPECT_EQ(result.hashFlags, c.hashed ? kScanHashes : 0u) << c.length;
  }
}

bool descriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ScanHashingTest, MappingAnswers) {
  TempDir dir;
  struct Case {
    const char* what;
    size_t size;  // bytes written; SIZE_MAX: no file
    bool byPath;
    uint64_t minimum;
    MapAnswer answer;
  } cases[] = {
      {"empty", 0, false, 4, MapAnswer::TooSmall},
      {"four bytes", 4, false, 4, MapAnswer::TooSmall},
      {"five bytes", 5, false, 4, MapAnswer::Mapped},
      {"by path", 100, true, 4, MapAnswer::Mapped},
      {"small by path", 3, true, 4, MapAnswer::TooSmall},
      {"missing", SIZE_MAX, true, 4, MapAnswer::None},
      // Small files are read into a buffer, larger ones mapped: both show the same bytes.
      {"larger than a read", (4u << 20) + 1, false, 4, MapAnswer::Mapped},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.what);
    std::vector<uint8_t> bytes;
    if (c.size != SIZE_MAX) {
      bytes = patternBytes(c.size, 9);
      ASSERT_TRUE(writeBytes(path, bytes));
    }
    const std::wstring widePath(path.begin(), path.end());
    const int fd = c.byPath ? -1 : ::open(path.c_str(), O_RDONLY);
    {
      MappedFile view(fd, widePath, c.minimum);
      EXPECT_EQ(view.answer(), c.answer) << c.what;
      if (c.answer != MapAnswer::None) {
        EXPECT_EQ(view.size(), bytes.size()) << c.what;
      }
      if (c.answer == MapAnswer::Mapped) {
        ASSERT_NE(view.data(), nullptr);
        EXPECT_EQ(0, std::memcmp(view.data(), bytes.data(), bytes.size())) << c.what;
      }
    }
    // A descriptor the caller gave stays open whatever the answer.
    if (fd >= 0) {
      EXPECT_TRUE(descriptorOpen(fd)) << c.what;
      ::close(fd);
    }
  }
}

// Views held at once never share a buffer, and a buffer handed back and taken again shows only
// the new file's bytes.
TEST(ScanHashingTest, ViewsHeldTogetherKeepTheirOwnBytes) {
  TempDir dir;
  const std::vector<uint8_t> big = patternBytes(300000, 3), small = patternBytes(5000, 4),
                             other = patternBytes(7000, 5);
  ASSERT_TRUE(writeBytes(dir.file("big"), big));
  ASSERT_TRUE(writeBytes(dir.file("small"), small));
  ASSERT_TRUE(writeBytes(dir.file("other"), other));
  const auto wide = [&](const char* name) {
    const std::string path = dir.file(name);
    return std::wstring(path.begin(), path.end());
  };
  const auto same = [](const MappedFile& view, const std::vector<uint8_t>& bytes) {
    return view.answer() == MapAnswer::Mapped && view.size() == bytes.size() &&
           std::memcmp(view.data(), bytes.data(), bytes.size()) == 0;
  };
  for (int round = 0; round < 3; ++round) {
    MappedFile first(-1, wide("big"));
    {
      MappedFile second(-1, wide("small"));
      MappedFile third(-1, wide("other"));
      EXPECT_TRUE(same(second, small)) << round;
      EXPECT_TRUE(same(third, other)) << round;
    }
    MappedFile fourth(-1, wide("other"));
    EXPECT_TRUE(same(fourth, other)) << round;
    EXPECT_TRUE(same(first, big)) << round;
  }
}

// One scan's views of its file are one read: the second borrows the first's bytes. Sizes fall big to small around the
// read chunk, the thread buffer's first size and the read limit (past it the file is mapped), so a reused buffer that
// showed a previous file's bytes past a shorter file's end would change the digests.
TEST(ScanHashingTest, SharedViewIsReadOnceAndHoldsOnlyItsFile) {
  TempDir dir;
  const size_t sizes[] = {(4u << 20) + 1, 4u << 20, 262145, 262144, 262143, 4097, 5};
  for (size_t size : sizes) {
    const std::string path = dir.file("f" + std::to_string(size));
    const std::vector<uint8_t> bytes = patternBytes(size, static_cast<uint32_t>(size) + 11);
    ASSERT_TRUE(writeBytes(path, bytes));
    const Digests expected = toolDigests(path);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
      SharedFileView shared(fd);
      EXPECT_EQ(shared.data(), nullptr);
      MappedFile first(fd, L"", 4);
      ASSERT_EQ(first.answer(), MapAnswer::Mapped) << size;
      MappedFile second(fd, L"", 4);
      ASSERT_EQ(second.answer(), MapAnswer::Mapped) << size;
      EXPECT_EQ(second.data(), first.data()) << size;
      EXPECT_EQ(second.size(), size);
      // A caller asking more than the file holds is told it is too small, with its length.
      MappedFile tooSmall(fd, L"", size);
      EXPECT_EQ(tooSmall.answer(), MapAnswer::TooSmall) << size;
      EXPECT_EQ(tooSmall.size(), size);
      ASSERT_EQ(shared.data(), first.data());
      ASSERT_EQ(shared.size(), size);
      EXPECT_EQ(0, std::memcmp(shared.data(), bytes.data(), size)) << size;
      FileScanResult result;
      result.computeHashes(fd, L"ignored", {}, shared.data(), shared.size());
      EXPECT_EQ(hexLower(result.md5, 16), expected.md5) << size;
      EXPECT_EQ(hexLower(result.sha1, 20), expected.sha1) << size;
      EXPECT_EQ(hexLower(result.sha256, 32), expected.sha256) << size;
      EXPECT_EQ(result.crc32, crcOfHead(bytes)) << size;
    }
    // Outside a shared view every view is the caller's own again, and the descriptor stays open.
    {
      MappedFile own(fd, L"", 4);
      ASSERT_EQ(own.answer(), MapAnswer::Mapped);
      EXPECT_EQ(0, std::memcmp(own.data(), bytes.data(), size)) << size;
    }
    EXPECT_TRUE(descriptorOpen(fd));
    ::close(fd);
  }
}

// Only views of the shared view's own descriptor borrow; an inner shared view stands until it
// ends, then the outer one again.
TEST(ScanHashingTest, SharedViewsOnlyJoinTheirDescriptor) {
  TempDir dir;
  const std::vector<uint8_t> a = patternBytes(9000, 21), b = patternBytes(7000, 22);
  ASSERT_TRUE(writeBytes(dir.file("a"), a));
  ASSERT_TRUE(writeBytes(dir.file("b"), b));
  const int fa = ::open(dir.file("a").c_str(), O_RDONLY), fb = ::open(dir.file("b").c_str(), O_RDONLY);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  {
    SharedFileView outer(fa);
    MappedFile first(fa, L"", 4);
    {
      SharedFileView inner(fb);
      MappedFile ofB(fb, L"", 4);
      MappedFile ofBAgain(fb, L"", 4);
      EXPECT_EQ(ofBAgain.data(), ofB.data());
      // The outer file, taken while the inner view stands, is a view of its own.
      MappedFile ofA(fa, L"", 4);
      EXPECT_NE(ofA.data(), first.data());
      EXPECT_EQ(0, std::memcmp(ofA.data(), a.data(), a.size()));
      EXPECT_EQ(0, std::memcmp(ofB.data(), b.data(), b.size()));
    }
    MappedFile again(fa, L"", 4);
    EXPECT_EQ(again.data(), first.data());
    // A view whose descriptor the caller hands over is never shared: its handle closes it.
    const int dup = ::dup(fa);
    MappedFileHandle* handle = nullptr;
    const uint8_t* view = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(mapFileReadOnly(dup, L"", &handle, &view, &length, 4, true), MapAnswer::Mapped);
    EXPECT_FALSE(handle->borrowed);
    unmapFile(handle, view, length);
    EXPECT_FALSE(descriptorOpen(dup));
  }
  ::close(fa);
  ::close(fb);
}

// Bytes offered for a file stand in for the first read of a shared view only while the file is
// still that file (device, inode, size and times), and only once. The offered bytes here differ
// from the file's, so the view shows which it got.
TEST(ScanHashingTest, OfferedWholeFileStandsInForOneReadOfThatFile) {
  TempDir dir;
  const std::string path = dir.file("f"), other = dir.file("g");
  const std::vector<uint8_t> bytes = patternBytes(30000, 31), offered = patternBytes(30000, 32);
  ASSERT_TRUE(writeBytes(path, bytes));
  ASSERT_TRUE(writeBytes(other, bytes));
  struct stat status {
  }, ofOther{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  ASSERT_EQ(::stat(other.c_str(), &ofOther), 0);
  struct stat touched = status;
  touched.st_mtim.tv_nsec ^= 1;
  struct stat longer = status;
  longer.st_size += 1;
  struct Case {
    const char* what;
    const struct stat* offeredFor;
    bool shared;
    bool fromOffer;
  } cases[] = {
      {"same file", &status, true, true},     {"no shared view", &status, false, false},
      {"other inode", &ofOther, true, false}, {"other times", &touched, true, false},
      {"other size", &longer, true, false},
  };
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    offerWholeFile(*c.offeredFor, offered.data(), static_cast<uint64_t>(c.offeredFor->st_size));
    std::optional<SharedFileView> shared;
    if (c.shared) shared.emplace(fd);
    {
      MappedFile view(fd, L"", 4);
      ASSERT_EQ(view.answer(), MapAnswer::Mapped) << c.what;
      const std::vector<uint8_t>& expected = c.fromOffer ? offered : bytes;
      EXPECT_EQ(0, std::memcmp(view.data(), expected.data(), expected.size())) << c.what;
    }
    shared.reset();
    // A shared view uses the offer up, matched or not; without one, it stands for the next.
    for (const bool fromOffer : {!c.shared, false}) {
      SharedFileView again(fd);
      MappedFile view(fd, L"", 4);
      const std::vector<uint8_t>& expected = fromOffer ? offered : bytes;
      EXPECT_EQ(0, std::memcmp(view.data(), expected.data(), expected.size())) << c.what;
    }
  }
  withdrawWholeFile();
  // The archive test offers what it read whole; the scan's view then holds the file's bytes.
  EXPECT_FALSE(fileMayBeArchive(path));
  {
    SharedFileView shared(fd);
    MappedFile view(fd, L"", 4);
    EXPECT_EQ(0, std::memcmp(view.data(), bytes.data(), bytes.size()));
  }
  ::close(fd);
}

TEST(ScanHashingTest, OwnedDescriptorIsClosedWithTheView) {
  TempDir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(writeBytes(path, patternBytes(64, 2)));
  const int fd = ::open(path.c_str(), O_RDONLY);
  MappedFileHandle* handle = nullptr;
  const uint8_t* view = nullptr;
  uint64_t length = 0;
  ASSERT_EQ(mapFileReadOnly(fd, L"", &handle, &view, &length, 4, true), MapAnswer::Mapped);
  unmapFile(handle, view, length);
  EXPECT_FALSE(descriptorOpen(fd));
}

TEST(ScanHashingTest, SplitInPlace) {
  struct Case {
    const char* text;
    int maximum;
    std::vector<std::string> fields;
  } cases[] = {
      {"a:b:c:d", 2, {"a", "b:c:d"}},
      {"a:b:c:d", 100, {"a", "b", "c", "d"}},
      {"", 5, {""}},
      {"a::b:", 10, {"a", "", "b", ""}},
      {"a:b", 1, {"a:b"}},
      {"a:b", 0, {}},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    std::vector<char*> fields(c.maximum > 0 ? c.maximum : 1);
    const int n = splitInPlace(text.data(), ':', fields.data(), c.maximum);
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) got.emplace_back(fields[i]);
    EXPECT_EQ(got, c.fields) << c.text << " max " << c.maximum;
  }
}

TEST(ScanHashingTest, SplitIntoCopies) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}}, {"a,,b", {"a", "", "b"}}, {"a,b,", {"a", "b"}}, {",", {""}}, {"abc", {"abc"}}, {",a", {"", "a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitAtChar(c.text, ','), c.pieces) << c.text;
    const std::string narrow = c.text;
    std::vector<std::wstring> wide;
    for (const std::string& p : c.pieces) wide.emplace_back(p.begin(), p.end());
    EXPECT_EQ(splitAtWideChar(std::wstring(narrow.begin(), narrow.end()), L','), wide) << c.text;
  }
}

}  // namespace
