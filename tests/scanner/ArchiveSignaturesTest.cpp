// The head test that decides whether a file costs an archive helper: every file the engine lists
// must pass it, and ordinary programs that merely hold short signature bytes must not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "scanner/archives/ArchiveSignatures.h"
#include "scanner/archives/ArchiveToolEngine.h"
#include "support/ScannerTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void putLe(Bytes& out, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint16_t crc16(const Bytes& data) {
  uint16_t crc = 0;
  for (uint8_t byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// A stored one-member lzh archive with a level-0 header.
Bytes lzhArchive(const char* method = "-lh0-") {
  const Bytes data = bytesOf("stored lzh member\n");
  Bytes body = bytesOf(method);
  putLe(body, static_cast<uint32_t>(data.size()), 4);
  putLe(body, static_cast<uint32_t>(data.size()), 4);
  putLe(body, 0x5a000000, 4);
  body.push_back(0x20);  // attribute
  body.push_back(0);     // header level
  body.push_back(5);
  body = body + bytesOf("a.txt");
  putLe(body, crc16(data), 2);
  uint8_t sum = 0;
  for (uint8_t b : body) sum = static_cast<uint8_t>(sum + b);
  return Bytes{static_cast<uint8_t>(body.size()), sum} + body + data + Bytes{0};
}

// A stored one-member zip: local header, central directory, end record.
Bytes zipArchive() {
  const Bytes name = bytesOf("a.txt");
  const Bytes data = bytesOf("zip member\n");
  const uint32_t crc = 0x5F2F4E73;  // not checked by the listing
  Bytes local = bytesOf("PK\x03\x04");
  putLe(local, 10, 2);
  putLe(local, 0, 2);
  putLe(local, 0, 2);  // stored
  putLe(local, 0, 4);
  putLe(local, crc, 4);
  putLe(local, static_cast<uint32_t>(data.size()), 4);
  putLe(local, static_cast<uint32_t>(data.size()), 4);
  putLe(local, static_cast<uint32_t>(name.size()), 2);
  putLe(local, 0, 2);
  local = local + name + data;
  Bytes central = bytesOf("PK\x01\x02");
  putLe(central, 10, 2);
  putLe(central, 10, 2);
  putLe(central, 0, 2);
  putLe(central, 0, 2);
  putLe(central, 0, 4);
  putLe(central, crc, 4);
  putLe(central, static_cast<uint32_t>(data.size()), 4);
  putLe(central, static_cast<uint32_t>(data.size()), 4);
  putLe(central, static_cast<uint32_t>(name.size()), 2);
  for (int i = 0; i < 4; ++i) putLe(central, 0, 2);
  putLe(central, 0, 4);
  putLe(central, 0, 4);  // local header offset
  central = central + name;
  Bytes end = bytesOf(std::string("PK\x05\x06", 4));
  putLe(end, 0, 4);
  putLe(end, 1, 2);
  putLe(end, 1, 2);
  putLe(end, static_cast<uint32_t>(central.size()), 4);
  putLe(end, static_cast<uint32_t>(local.size()), 4);
  putLe(end, 0, 2);
  return local + central + end;
}

// The start of a program: an ELF or MZ header and pseudo-random code, with `planted` copied in
// at a few places the way constants and linker texts sit in real binaries.
Bytes program(const char* magic, size_t size, const std::vector<Bytes>& planted) {
  Bytes out(size);
  std::mt19937 random(7);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  std::memcpy(out.data(), magic, std::strlen(magic));
  size_t at = 4096;
  for (const Bytes& p : planted) {
    for (int copy = 0; copy < 3 && at + p.size() < size; ++copy, at += size / 5)
      std::memcpy(out.data() + at, p.data(), p.size());
  }
  return out;
}

bool engineLists(const Bytes& bytes) {
  ArchiveSource source;
  source.data = bytes.data();
  source.size = bytes.size();
  return ArchiveEngine::list(source, ArchiveLimits{}).code == 0;
}

TEST(ArchiveSignaturesTest, HeadTestSendsOnlyPossibleArchivesToTheHelper) {
  const Bytes elf = bytesOf(
      "\x7f"
      "ELF");
  Bytes badSum = lzhArchive();
  badSum[1] ^= 0x55;
  Bytes zipLocal = zipArchive();
  zipLocal.resize(40);  // a local header alone, its method and name sane
  const std::string pk("PK\x03\x04", 4);
  struct Case {
    const char* name;
    Bytes bytes;
    bool mayBeArchive;
    bool engineOpens;
  };
  const Case cases[] = {
      {"zip", zipArchive(), true, true},
      {"lzh", lzhArchive(), true, true},
      {"lzh -lz5-", lzhArchive("-lz5-"), true, true},
      {"exe with an appended lzh", program("MZ", 200000, {}) + lzhArchive(), true, true},
      {"exe with an appended lzs", program("MZ", 200000, {}) + lzhArchive("-lzs-"), true, true},
      {"elf with an appended zip",
       program("\x7f"
               "ELF",
               300000, {}) +
           zipArchive(),
       true, true},
      {"exe with a zip local header inside", program("MZ", 300000, {zipLocal}), true, false},
      {"elf with linker texts",
       program("\x7f"
               "ELF",
               600000, {bytesOf("-lz"), bytesOf("-lzma -lh"), bytesOf("-lzs -lz5")}),
       false, false},
      {"elf with zip signature constants",
       program("\x7f"
               "ELF",
               600000, {bytesOf(pk), bytesOf(pk + "\x14\x00\x00\x00\xff\xff")}),
       false, false},
      {"exe with an lzh header of a wrong checksum", program("MZ", 100000, {}) + badSum, false, false},
      {"text with the signature bytes", bytesOf("see -lz -lh5- and " + pk + " here\n"), false, false},
      // The last bytes searched, past the block-wise part of the search, and a signature cut
      // off by the end.
      {"exe ending in a 7z signature", program("MZ", 1001, {}) + bytesOf("7z\xBC\xAF\x27\x1C"), true, false},
      {"exe ending in a cut cab signature", program("MZ", 1001, {}) + bytesOf(std::string("MSCF\0\0\0", 7)), false,
       false},
      // A uuencoded file, at the start or after other lines, against prose starting a line with
      // the same word.
      {"uuencoded", bytesOf("begin 644 a.txt\n*=74@;65M8F5R\"@  \n`\nend\n"), true, true},
      {"uuencoded after a note", bytesOf("note\nbegin 644 a.txt\n*=74@;65M8F5R\"@  \n`\nend\n"), true, true},
      {"prose", bytesOf("Read this first.\nbegin with the first pattern\nbegin  {init}\n"), false, false},
      {"exe with many near signatures", program("MZ", 300000, {bytesOf("PKPK-l-lz7zRaMSP")}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(archiveSignatureMatches(c.bytes.data(), c.bytes.size(), c.bytes.data(), c.bytes.size()), c.mayBeArchive);
    TempDir temp;
    const std::string file = temp.path() + "/file";
    ASSERT_TRUE(writeBytes(file, c.bytes));
    EXPECT_EQ(fileMayBeArchive(file), c.mayBeArchive);
    // Whatever the engine opens must reach it; the archive fixtures are ones it opens.
    EXPECT_EQ(engineLists(c.bytes), c.engineOpens);
  }
}

// The searched signatures are found at every offset of the bytes searched: at the block edges of
// the search, in its last bytes, and not when cut off by the end. The bytes around them hold many
// near misses (the signature's first two bytes, or all but its last byte).
TEST(ArchiveSignaturesTest, SearchedSignaturesCountWhereverTheyLie) {
  std::mt19937 random(11);
  auto noise = [&](size_t size) {
    Bytes out(size);
    for (uint8_t& b : out) {
      b = static_cast<uint8_t>(random());
      if (b == 'P' || b == '\n') b = 'Q';
    }
    for (size_t at = 5; at + 3 < size; at += 37) std::memcpy(out.data() + at, at % 2 ? "PK\x05" : "\nbeg", 3);
    return out;
  };
  const Bytes text = bytesOf("plain text of a file\n");
  const std::string zipEnd("PK\x05\x06", 4);
  const std::string uuBegin("\nbegin 644 a.txt\n");
  for (const size_t size : {size_t{40}, size_t{100}, size_t{4097}}) {
    for (size_t offset = 0; offset < size; ++offset) {
      if (offset > 40 && offset + 40 < size) continue;
      SCOPED_TRACE(testing::Message() << "size " << size << " offset " << offset);
      Bytes tail = noise(size);
      std::memcpy(tail.data() + offset, zipEnd.data(), std::min(zipEnd.size(), size - offset));
      EXPECT_EQ(archiveSignatureMatches(text.data(), text.size(), tail.data(), tail.size()),
                offset + zipEnd.size() <= size);
      Bytes head = text + noise(size);
      const size_t at = text.size() + offset;
      std::memcpy(head.data() + at, uuBegin.data(), std::min(uuBegin.size(), head.size() - at));
      // The line counts once its mode's first digit is there.
      EXPECT_EQ(archiveSignatureMatches(head.data(), head.size(), text.data(), text.size()), at + 8 <= head.size());
    }
  }
}

}  // namespace

namespace {

// The test hands the scan that follows it only a regular file's descriptor, at offset 0; a link,
// a pipe, a folder or a missing file leaves the scan to open the path itself.
TEST(ArchiveSignatures, HandsOverOnlyARegularFilesDescriptor) {
  TempDir temp;
  const std::string text = "plain text, no archive\n";
  const std::string file = temp.path() + "/file";
  ASSERT_TRUE(writeBytes(file, std::vector<uint8_t>(text.begin(), text.end())));
  ASSERT_EQ(::symlink(file.c_str(), (temp.path() + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((temp.path() + "/pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool handed;
  };
  for (const Case& c :
       {Case{"file", true}, Case{"link", false}, Case{"pipe", false}, Case{"", false}, Case{"missing", false}}) {
    SCOPED_TRACE(c.name);
    int opened = -1;
    EXPECT_FALSE(fileMayBeArchive(temp.path() + "/" + c.name, &opened));
    if (!c.handed) {
      EXPECT_EQ(opened, -1);
      continue;
    }
    ASSERT_GE(opened, 0);
    EXPECT_EQ(::lseek(opened, 0, SEEK_CUR), 0);
    std::string read(text.size() + 1, '\0');
    EXPECT_EQ(::read(opened, read.data(), read.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(read.substr(0, text.size()), text);
    ::close(opened);
  }
}

}  // namespace
