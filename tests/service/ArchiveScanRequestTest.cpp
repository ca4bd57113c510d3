// Whole-tree scans of archives through the real archive helper: what unpacks, what does not,
// and how it is reported.
#include "common/BoundedCommand.h"
#include "service/ScanRequest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "foundation/UserLines.h"
#include "protection/FileChangeDispatcher.h"
#include "scanner/archives/ArchiveTool.h"
#include "scanner/caches/FileHashCache.h"
#include "service/SeenFilePost.h"
#include "service/ScanTask.h"
#include "settings/SettingsDatabase.h"

#include "service/support/ScanRequestFixture.h"

namespace {

using namespace scan_request_test;

int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// A gzip file that decompresses to itself, trailer and all. Its deflate stream uses two kinds
// of five-byte step: a stored block ("print the next n bytes") and a fixed-code block of two
// copies ("repeat the last 20 bytes"); the steps print the header, themselves and the trailer.
// The CRC field is part of the data it checks, and the CRC is affine in it: the field that
// equals the CRC of the whole file is solved for over GF(2).
class GzipQuine {
 public:
  static std::string make() {
    const uint32_t base = crc32Of(build(0));
    uint32_t columns[32];
    for (int i = 0; i < 32; ++i) columns[i] = crc32Of(build(uint32_t{1} << i)) ^ base ^ (uint32_t{1} << i);
    // Solve sum(columns[i] * x_i) = base by elimination; each pivot keeps the inputs it combines.
    std::map<int, std::pair<uint32_t, uint32_t>> pivots;
    for (int i = 0; i < 32; ++i) {
      uint32_t vector = columns[i], combination = uint32_t{1} << i;
      for (int bit = 31; bit >= 0 && vector; --bit) {
        if (!((vector >> bit) & 1)) continue;
        if (!pivots.count(bit)) {
          pivots[bit] = {vector, combination};
          break;
        }
        vector ^= pivots[bit].first;
        combination ^= pivots[bit].second;
      }
    }
    uint32_t target = base, field = 0;
    for (int bit = 31; bit >= 0; --bit) {
      if (!((target >> bit) & 1)) continue;
      if (!pivots.count(bit)) return std::string();
      target ^= pivots[bit].first;
      field ^= pivots[bit].second;
    }
    return build(field);
  }

 private:
  struct Bits {
    std::string bytes;
    int used = 0;
    void put(uint32_t value, int count) {  // least significant bit first
      for (int i = 0; i < count; ++i) bit((value >> i) & 1);
    }
    void code(uint32_t value, int count) {  // Huffman codes: most significant bit first
      for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
    }
    void bit(uint32_t b) {
      if (used % 8 == 0) bytes += '\0';
      bytes.back() = static_cast<char>(bytes.back() | (b << (used % 8)));
      ++used;
    }
  };
  // A fixed-code block of copies (length 3..10; distance 13..24), then its end code.
  static void copies(Bits& bits, bool final, int length, int distance, int count) {
    bits.put(final ? 1 : 0, 1);
    bits.put(1, 2);
    for (int i = 0; i < count; ++i) {
      bits.code(static_cast<uint32_t>(length - 3 + 1), 7);
      const bool high = distance >= 17;
      bits.code(high ? 8 : 7, 5);
      bits.put(static_cast<uint32_t>(distance - (high ? 17 : 13)), high ? 3 : 2);
    }
    bits.code(0, 7);
  }
  static std::string print(uint16_t count) {
    const uint16_t inverse = static_cast<uint16_t>(~count);
    return std::string{'\0', static_cast<char>(count & 0xFF), static_cast<char>(count >> 8),
                       static_cast<char>(inverse & 0xFF), static_cast<char>(inverse >> 8)};
  }
  static std::string repeat20() {
    Bits bits;
    copies(bits, false, 10, 20, 2);
    return bits.bytes;
  }
  // The last step, six bytes: itself and the trailer again, then the final block.
  static std::string repeat14() {
    Bits bits;
    copies(bits, false, 7, 14, 2);
    copies(bits, true, 0, 0, 0);
    return bits.bytes;
  }
  static std::string littleEndian(uint32_t value) {
    std::string text;
    for (int i = 0; i < 4; ++i) text += static_cast<char>((value >> (8 * i)) & 0xFF);
    return text;
  }
  static uint32_t crc32Of(const std::string& data) {
    return static_cast<uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  }
  static std::string build(uint32_t crcField) {
    // Header with a file name, 15 bytes, so that printing it with its step takes 20.
    const std::string head = std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03qine", 14) + '\0';
    const std::string r = repeat20();
    const std::string last = repeat14();
    const std::string steps[] = {print(20), head, print(20), r,        print(5),  r, print(5),  print(5),
                                 print(20), r,    print(5),  print(5), print(20), r, print(20), r,
                                 print(20), r,    print(20), r,        print(20), r, print(0),  print(0),
                                 print(14), r,    print(0),  print(0), print(14)};
    std::string body = head;
    for (const std::string& step : steps) body += step;
    const size_t size = body.size() + last.size() + 8 + last.size() + 8;
    const std::string trailer = littleEndian(crcField) + littleEndian(static_cast<uint32_t>(size));
    return body + last + trailer + last + trailer;
  }
};

// Archives that defeat a helper, or that only partly unpack: the scan goes on, scans what came
// out and the container as a plain file, and nothing slips past.
class ArchiveScanTest : public ScanRequestTest {
 protected:
  void SetUp() override {
    folder_ = base_ + "/archives-" + std::to_string(counter_++);
    fs::create_directories(folder_ + "/stage");
    savedLimits_ = ArchiveTool::limits();
    // Every line of a case is counted: none is held back for coming soon after another.
    userLineThrottle().setInterval(std::chrono::seconds(0));
  }
  void TearDown() override {
    userLineThrottle().setInterval(std::chrono::seconds(1));
    ArchiveTool::setLimits(savedLimits_);
    ArchiveTool::setHelperProgram(std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcArcHelper");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  void make(const std::string& command) {
    ASSERT_EQ(runBounded("cd " + folder_ + "/stage && (" + command + ") >/dev/null 2>&1"), 0) << command;
  }
  // Scans the folder's "scan" entry with the given depth (and size limit, when not 0); the
  // progress of every file.
  Progress scan(int32_t maxDepth, const std::string& entry = "scan", uint64_t sizeLimit = 0) {
    ScanRequest request;
    prepare(request, folder_ + "/" + entry, maxDepth);
    request.sizeLimitOn = sizeLimit != 0;
    request.sizeLimit = sizeLimit;
    Progress progress;
    request.scanPath(onProgress, &progress);
    EXPECT_TRUE(fs::is_empty(base_ + "/data/Temp"));
    infected_ = request.infectedCount;
    return progress;
  }
  // The same with the log it wrote; the result of every file by its reported path.
  std::map<std::string, int32_t> scanLogged(int32_t maxDepth, std::string& log, uint64_t sizeLimit = 0) {
    testing::internal::CaptureStderr();
    const Progress progress = scan(maxDepth, "scan", sizeLimit);
    log = testing::internal::GetCapturedStderr();
    return std::map<std::string, int32_t>(progress.files.begin(), progress.files.end());
  }
  bool sawFileEndingIn(const std::string& tail) const {
    for (const std::string& file : seen_)
      if (file.size() >= tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0) return true;
    return false;
  }

  static inline int counter_ = 0;
  std::string folder_;
  ArchiveLimits savedLimits_;
  int32_t infected_ = 0;
};

TEST_F(ArchiveScanTest, HelperFaultsFallBackToThePlainScan) {
  ArchiveTool::setHelperProgram(std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcArcHelperFaulty");
  ArchiveLimits limits;
  limits.timeLimitMilliseconds = 500;
  limits.maxMemoryBytes = uint64_t{256} << 20;
  ArchiveTool::setLimits(limits);
  fs::create_directories(folder_ + "/scan");
  for (const char* fault : {"crash", "allocate", "spin"}) {
    write(folder_ + "/stage/m.txt", std::string("VEXO-HELPER-FAULT:") + fault);
    make(std::string("zip -q0 ../scan/") + fault + ".zip m.txt");
  }
  testing::internal::CaptureStderr();
  const Progress progress = scan(2);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(progress.files.size(), 3u);
  for (const char* fault : {"crash", "allocate", "spin"}) {
    const std::string archive = folder_ + "/scan/" + fault + ".zip";
    EXPECT_TRUE(sawFileEndingIn(archive)) << archive;  // scanned as a plain file
    EXPECT_EQ(countOf(log, "| ERROR | Archive listing of " + archive + ": the helper "), 1) << log;
  }
  // A file the helper failed on was not scanned whole: not scanned, never clean.
  for (const auto& [file, result] : progress.files) EXPECT_EQ(result, kResultNotScanned) << file;
  EXPECT_EQ(countOf(log, "| ERROR |"), 3) << log;
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ArchiveScanTest, NothingSlipsPast) {
  write(folder_ + "/stage/evil.txt", "EVIL member");
  write(folder_ + "/stage/clean.txt", "clean member");
  write(folder_ + "/stage/secret.txt", "EVIL secret");
  make(
      "zip -q inner.zip evil.txt clean.txt && mkdir -p ../scan && "
      // An executable (detected by its own head) with a zip appended.
      "(printf 'EVIL exe'; cat inner.zip) > ../scan/carrier.exe && "
      // One encrypted member beside a detected one.
      "zip -q -P pw ../scan/mixed.zip secret.txt && zip -q ../scan/mixed.zip evil.txt && "
      // A detected member before one whose compressed data is damaged.
      "python3 -c \"import random; random.seed(3); w=['alpha','beta','gamma','delta']; "
      "open('noise.txt','w').write(' '.join(random.choice(w) + str(random.randint(0, 999)) for _ in range(6000)))\" && "
      "zip -q damaged.zip evil.txt noise.txt && "
      "python3 -c \"b=bytearray(open('damaged.zip','rb').read()); b[1000:1100]=bytes(range(100)); "
      "open('../scan/damaged.zip','wb').write(b)\"");
  const Progress progress = scan(2);
  std::map<std::string, int32_t> results(progress.files.begin(), progress.files.end());
  const std::string scanned = folder_ + "/scan/";
  // The carrier is detected as itself, and its member too.
  EXPECT_EQ(results[scanned + "carrier.exe"], kResultInfected);
  EXPECT_EQ(results[scanned + "carrier.exe:/evil.txt"], kResultInfected);
  EXPECT_EQ(results[scanned + "carrier.exe:/clean.txt"], kResultClean);
  // The encrypted member hides nothing; the damaged one hides nothing.
  EXPECT_EQ(results[scanned + "mixed.zip:/evil.txt"], kResultInfected);
  EXPECT_EQ(results.count(scanned + "mixed.zip:/secret.txt"), 0u);
  EXPECT_EQ(results[scanned + "damaged.zip:/evil.txt"], kResultInfected);
  // Each container was scanned as a plain file after its members.
  for (const char* container : {"carrier.exe", "mixed.zip", "damaged.zip"})
    EXPECT_TRUE(sawFileEndingIn(scanned + container)) << container;
  // The carrier's own detection reaches its final action as a file, not as an archive.
  bool carrierActed = false;
  for (const CleanJobItem& item : actions_)
    if (item.path == narrowToWide(scanned + "carrier.exe")) carrierActed = !item.wasArchive && !item.isMember;
  EXPECT_TRUE(carrierActed);
}

// A zip member whose compression method the engine lists but can't undo: the zip, and every
// archive holding it, was not scanned whole. What was detected still counts.
TEST_F(ArchiveScanTest, MembersTheEngineCannotDecodeLeaveTheArchiveNotScanned) {
  write(folder_ + "/stage/m.txt", "clean member");
  write(folder_ + "/stage/evil.txt", "EVIL member");
  // Stored zips (each "out=method=members") whose member m.txt then claims another method in
  // both of its headers.
  write(folder_ + "/stage/method.py",
        "import struct, sys, zipfile\n"
        "for spec in sys.argv[1:]:\n"
        "    out, method, names = spec.split('=')\n"
        "    with zipfile.ZipFile(out, 'w', zipfile.ZIP_STORED) as z:\n"
        "        for name in names.split(','): z.write(name)\n"
        "    b = bytearray(open(out, 'rb').read())\n"
        "    for sig, name_at, length_at, method_at in ((b'PK\\x03\\x04', 30, 26, 8), (b'PK\\x01\\x02', 46, 28, 10)):\n"
        "        i = b.find(sig)\n"
        "        while i >= 0:\n"
        "            n = struct.unpack_from('<H', b, i + length_at)[0]\n"
        "            if b[i + name_at:i + name_at + n] == b'm.txt': struct.pack_into('<H', b, i + method_at, "
        "int(method))\n"
        "            i = b.find(sig, i + 4)\n"
        "    open(out, 'wb').write(b)\n");
  make(
      "mkdir -p ../scan && python3 method.py ../scan/deflate64.zip=9=m.txt ../scan/implode.zip=6=m.txt "
      "../scan/mixed.zip=9=evil.txt,m.txt inner.zip=9=m.txt && zip -q ../scan/nested.zip inner.zip && "
      "zip -q ../scan/good.zip m.txt");
  std::string log;
  std::map<std::string, int32_t> results = scanLogged(2, log);
  const std::string scanned = folder_ + "/scan/";
  const struct {
    const char* file;
    int32_t result;
  } expected[] = {
      {"deflate64.zip", kResultNotScanned},
      {"implode.zip", kResultNotScanned},
      {"nested.zip:/inner.zip", kResultNotScanned},
      {"nested.zip", kResultNotScanned},
      {"mixed.zip:/evil.txt", kResultInfected},
      {"mixed.zip", kResultInfected},
      {"good.zip:/m.txt", kResultClean},
      {"good.zip", kResultClean},
  };
  for (const auto& e : expected) {
    ASSERT_EQ(results.count(scanned + e.file), 1u) << e.file;
    EXPECT_EQ(results[scanned + e.file], e.result) << e.file;
  }
  // The reason is in the log, once for each archive that held such a member.
  for (const char* archive : {"deflate64.zip", "implode.zip", "mixed.zip"})
    EXPECT_EQ(countOf(log, "| ERROR | Archive extraction of " + scanned + archive +
                               ": not whole, member m.txt could not be decoded"),
              1)
        << log;
  EXPECT_EQ(countOf(log, "not whole, member m.txt could not be decoded"), 4) << log;
}

TEST_F(ArchiveScanTest, ByteBudgetRunningOutIsLoggedOncePerArchive) {
  make(
      "mkdir -p ../scan && for f in a b c d e; do head -c 100000 /dev/zero > $f.bin; done && "
      "zip -q inner.zip c.bin d.bin && zip -q ../scan/big.zip a.bin b.bin inner.zip e.bin && zip -q ../scan/small.zip "
      "a.bin");
  for (const uint64_t budget : {uint64_t{250000}, uint64_t{4} << 30}) {
    ArchiveLimits limits;
    limits.maxExtractedBytes = budget;
    ArchiveTool::setLimits(limits);
    testing::internal::CaptureStderr();
    scan(3);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "| INFO  | Scan (0) did not unpack all of " + folder_ +
                             "/scan/big.zip: the archive byte budget of " + std::to_string(budget) +
                             " bytes (or the free space) ran out, the rest of it was not unpacked\n";
    EXPECT_EQ(countOf(log, line), budget == 250000 ? 1 : 0) << log;
    EXPECT_EQ(countOf(log, "byte budget"), budget == 250000 ? 1 : 0) << log;
  }
}

// Archives the settings keep out (over the size limit, deeper than the depth setting) keep the
// result of their scan as a whole; encrypted ones, whose content could not be reached, are not
// scanned. One line names each and why.
TEST_F(ArchiveScanTest, ArchivesNotUnpackedAreNamedWithTheReason) {
  write(folder_ + "/stage/evil.txt", "EVIL member");
  make(
      "mkdir -p ../scan && head -c 11000000 /dev/urandom > noise.bin && tar czf ../scan/big.tgz evil.txt noise.bin && "
      "zip -q -P pw ../scan/encrypted.zip evil.txt && "
      "7zz a -bd -ppw ../scan/encrypted.7z evil.txt && 7zz a -bd -ppw -mhe=on ../scan/names-encrypted.7z evil.txt && "
      "zip -q inner.zip evil.txt && zip -q ../scan/nested.zip inner.zip && tar cf ../scan/plain.tar evil.txt");
  std::string log;
  std::map<std::string, int32_t> results = scanLogged(1, log, 10 * 1048576);
  const std::string scanned = folder_ + "/scan/";
  const struct {
    const char* file;
    int32_t result;
    const char* why;  // null: no line
  } cases[] = {
      {"big.tgz", kResultClean, "it is over the archive size limit of 10485760 bytes"},
      {"encrypted.zip", kResultNotScanned, "encrypted members were not unpacked (no password is given)"},
      {"encrypted.7z", kResultNotScanned, "encrypted members were not unpacked (no password is given)"},
      {"names-encrypted.7z", kResultNotScanned, "its names are encrypted (no password is given)"},
      {"nested.zip:/inner.zip", kResultClean, "it lies deeper than the archive depth setting of 1"},
      {"nested.zip", kResultClean, nullptr},
      {"plain.tar:/evil.txt", kResultInfected, nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(results.count(scanned + c.file), 1u) << c.file << log;
    EXPECT_EQ(results[scanned + c.file], c.result) << c.file;
    const std::string line = "| INFO  | Scan (0) did not unpack all of " + scanned + c.file + ": ";
    EXPECT_EQ(countOf(log, line), c.why ? 1 : 0) << c.file << "\n" << log;
    if (c.why) {
      EXPECT_EQ(countOf(log, line + c.why + "\n"), 1) << c.file << "\n" << log;
    }
  }
  EXPECT_EQ(countOf(log, "did not unpack all of"), 5) << log;
}

TEST_F(ArchiveScanTest, ListedFormatOutsideTheAcceptedOnesIsScannedAsOneFile) {
  write(folder_ + "/stage/evil.txt", "EVIL member");
  make("mkdir -p ../scan && ar rc ../scan/lib.a evil.txt");
  const Progress progress = scan(2);
  std::map<std::string, int32_t> results(progress.files.begin(), progress.files.end());
  const std::string archive = folder_ + "/scan/lib.a";
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(results[archive], kResultClean);  // the member is never reached on its own
  EXPECT_TRUE(sawFileEndingIn(archive));
}

TEST_F(ArchiveScanTest, ByteCapHoldsAcrossNestingLevels) {
  // Every level writes about 100 KB: one level fits the cap of 250 KB, three do not.
  make(
      "mkdir -p ../scan && head -c 100000 /dev/zero > c.bin && zip -q l3.zip c.bin && "
      "head -c 100000 /dev/zero > b.bin && zip -q l2.zip l3.zip b.bin && "
      "head -c 100000 /dev/zero > a.bin && zip -q ../scan/l1.zip l2.zip a.bin");
  const int32_t depth = 3;
  scan(depth);
  EXPECT_TRUE(sawFileEndingIn("l1.zip:/a.bin"));
  EXPECT_TRUE(sawFileEndingIn("l3.zip:/c.bin"));
  seen_.clear();
  ArchiveLimits limits;
  limits.maxExtractedBytes = 250000;
  ArchiveTool::setLimits(limits);
  scan(depth);
  EXPECT_TRUE(sawFileEndingIn("l1.zip:/a.bin"));
  EXPECT_TRUE(sawFileEndingIn("l2.zip:/b.bin"));
  EXPECT_FALSE(sawFileEndingIn("l3.zip:/c.bin"));
  EXPECT_TRUE(sawFileEndingIn("l2.zip:/l3.zip"));  // what could not be unpacked is scanned plain

  // A compressed tar: its decompressed tar and the tar's member never both come out once they
  // would go over the cap together.
  seen_.clear();
  make(
      "rm -f ../scan/l1.zip && head -c 16000000 /dev/zero > zeros.bin && tar cf - zeros.bin | gzip > "
      "../scan/bomb.tar.gz");
  limits.maxExtractedBytes = 20000000;
  ArchiveTool::setLimits(limits);
  scan(depth);
  EXPECT_TRUE(sawFileEndingIn("bomb.tar.gz:/bomb.tar"));
  EXPECT_FALSE(sawFileEndingIn("zeros.bin"));
  EXPECT_TRUE(sawFileEndingIn("scan/bomb.tar.gz"));
}

// A gzip that decompresses to itself nests without end: the scan ends promptly with the file
// scanned as a plain file, nothing left behind.
TEST_F(ArchiveScanTest, GzipThatHoldsItselfEndsWithABoundedResult) {
  const std::string quine = GzipQuine::make();
  ASSERT_FALSE(quine.empty());
  fs::create_directories(folder_ + "/scan");
  write(folder_ + "/scan/qine.gz", quine);
  make("gzip -dc ../scan/qine.gz | cmp - ../scan/qine.gz");  // a true quine, by another program
  const auto started = std::chrono::steady_clock::now();
  const Progress progress = scan(8);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // One file for each level the depth setting lets in, the top one included.
  EXPECT_LE(progress.files.size(), 9u);
  EXPECT_TRUE(sawFileEndingIn("scan/qine.gz"));
}

TEST_F(ArchiveScanTest, NamesThatAreNotUtf8AreScannedAndReported) {
  const std::string latin = "caf\xe9";
  fs::create_directories(folder_ + "/scan/" + latin);
  write(folder_ + "/scan/" + latin + "/evil.txt", "EVIL in a Latin-1 folder");
  write(folder_ + "/stage/" + latin + ".txt", "EVIL Latin-1 member");
  make("tar cf ../scan/names.tar caf*.txt");
  const Progress progress = scan(1);
  std::map<std::string, int32_t> results(progress.files.begin(), progress.files.end());
  const std::string scanned = folder_ + "/scan/";
  EXPECT_EQ(results[scanned + latin + "/evil.txt"], kResultInfected);
  EXPECT_EQ(results[scanned + "names.tar:/" + latin + ".txt"], kResultInfected);
  bool member = false;
  for (const CleanJobItem& item : actions_) {
    if (!item.isMember) continue;
    member = true;
    EXPECT_EQ(pathFromWide(item.archivePath), scanned + "names.tar");
    EXPECT_EQ(pathFromWide(item.memberPath), latin + ".txt");
  }
  EXPECT_TRUE(member);
}

}  // namespace
