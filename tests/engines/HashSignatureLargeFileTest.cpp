// Files of 2 GiB and more. Only the hashing of the 2 GiB case costs time (a few seconds).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include "engines/hashes/HashSignatureDatabase.h"
#include "common/TempDir.h"

namespace {

// Memory of the given size, all zero but for a last byte 'x'. Untouched anonymous pages all
// read the kernel's one zero page, so a view of gigabytes costs neither memory nor disk.
class LargeBuffer {
 public:
  explicit LargeBuffer(std::uint64_t size) : size_(size) {
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (view == MAP_FAILED) return;
    data_ = static_cast<std::uint8_t*>(view);
    data_[size - 1] = 'x';
  }
  ~LargeBuffer() {
    if (data_) munmap(data_, size_);
  }
  const std::uint8_t* data() const { return data_; }
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_;
  std::uint8_t* data_ = nullptr;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::vector<std::int32_t> matchWholeBuffer(const char* md5sum, const char* recordSize, std::uint64_t bufferSize) {
  TempDir dir;
  LargeBuffer buffer(bufferSize);
  EXPECT_NE(buffer.data(), nullptr);
  if (!buffer.data()) return {};
  HashSignatureDatabase set(16);
  set.setPath(dir.file("big"));
  EXPECT_TRUE(set.create());
  EXPECT_TRUE(set.addHashText(77, md5sum, recordSize));
  set.save();
  return set.match(buffer.data(), buffer.size(), nullptr, false, nullptr);
}

// Past the largest signed 32-bit size a file must still be hashed whole and found. (Hashing
// 2 GiB takes several seconds, many more under the address sanitizer, which adds nothing here
// that the other tests do not already check.)
TEST(HashSignatureLargeFileTest, FilePast2GiBIsHashedWhole) {
  if (kSanitized) GTEST_SKIP() << "hashing 2 GiB under the sanitizer takes too long";
  EXPECT_EQ(matchWholeBuffer("7ceb059e26d93f05e840abdba767cb60", "2147483649", (1ull << 31) + 1),
            std::vector<std::int32_t>{77});
}

// A signature's size is 32-bit, so none can describe a file past 4 GiB; a size taken modulo 2^32
// must not make such a file look like a 1-byte one.
TEST(HashSignatureLargeFileTest, FilePast4GiBIsNotSizedModulo32Bits) {
  EXPECT_EQ(matchWholeBuffer("946005287ba386e1aa04031fcb20051d", "1", (1ull << 32) + 1), std::vector<std::int32_t>{});
}

}  // namespace
