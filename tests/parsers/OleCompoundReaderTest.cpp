// The compound-file reader on images made by the test writer: the tree and stream contents,
// every refused header and failed load step with its trace line, the directory's name and link
// rules, and hostile images that must stay cheap.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "common/TraceCapture.h"
#include "parsers/OleCompoundReader.h"
#include "parsers/support/OleImageWriter.h"
#include "parsers/support/OleTreePaths.h"

namespace {

using Paths = std::set<std::string>;

bool parseImage(OleCompoundReader& reader, const std::string& bytes) {
  return reader.parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), L"sample.doc");
}

std::string pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7 + i / 251) & 0xFF);
  return s;
}

// A document with nested storages, short and regular streams on both sides of the cutoff.
std::vector<OleEntrySpec> sampleEntries() {
  return flattenOleTree({
      {u"WordDocument", false, pattern(5000, 1), {}},
      {u"Macros",
       true,
       "",
       {
           {u"PROJECT", false, pattern(300, 2), {}},
           {u"VBA",
            true,
            "",
            {
                {u"dir", false, pattern(64, 3), {}},
                {u"AtCutoff", false, pattern(4096, 4), {}},
                {u"BelowCutoff", false, pattern(4095, 5), {}},
            }},
       }},
      {u"\x05SummaryInformation", false, pattern(1, 6), {}},
  });
}

TEST(OleCompoundReader, ReadsTheTreeAndEveryStream) {
  const std::vector<OleEntrySpec> entries = sampleEntries();
  const OleImage image = writeOleImage(entries);
  OleCompoundReader reader;
  ASSERT_TRUE(parseImage(reader, image.bytes));
  EXPECT_EQ(reader.root.name, L"Root Entry");
  const Paths expected = {"WordDocument",           "Macros",
                          "Macros/PROJECT",         "Macros/VBA",
                          "Macros/VBA/dir",         "Macros/VBA/AtCutoff",
                          "Macros/VBA/BelowCutoff", "\x05SummaryInformation"};
  EXPECT_EQ(oleTreePaths(reader.root), expected);
  const auto contents = oleStreamContents(reader);
  for (const OleEntrySpec& e : entries) {
    if (e.type != 2) continue;
    bool found = false;
    for (const auto& [path, bytes] : contents) {
      if (path.size() >= e.name.size() &&
          path.substr(path.size() - e.name.size()) == std::string(e.name.begin(), e.name.end())) {
        EXPECT_EQ(bytes, e.data) << path;
        found = true;
      }
    }
    EXPECT_TRUE(found) << std::string(e.name.begin(), e.name.end());
  }
}

TEST(OleCompoundReader, RefusesBadHeadersAndTracesTheStepThatFailed) {
  TempDir dir;
  const OleImage good = writeOleImage(sampleEntries());
  struct Case {
    const char* name;
    void (*mutate)(std::string&, const OleImage&);
    const char* trace;  // nullptr: no failure line at all
  };
  const std::vector<Case> cases = {
      {"511 bytes", [](std::string& b, const OleImage&) { b.resize(511); }, nullptr},
      {"sector shift 8", [](std::string& b, const OleImage&) { putLE16(b, 30, 8); }, nullptr},
      {"sector shift 13", [](std::string& b, const OleImage&) { putLE16(b, 30, 13); }, nullptr},
      {"short sector shift 10", [](std::string& b, const OleImage&) { putLE16(b, 32, 10); }, nullptr},
      {"51201 SAT sectors", [](std::string& b, const OleImage&) { putLE32(b, 44, 51201); }, nullptr},
      {"bad signature and bad shift",
       [](std::string& b, const OleImage&) {
         b[0] = 'X';
         putLE16(b, 30, 8);
       },
       nullptr},
      {"signature", [](std::string& b, const OleImage&) { b[7] = 0; }, "This file is not an OLE"},
      {"header only, no SAT sectors",
       [](std::string& b, const OleImage&) {
         b.resize(512);
         putLE32(b, 44, 0);
       },
       "Loading SAT failed"},
      {"SAT sector outside the image", [](std::string& b, const OleImage&) { putLE32(b, 76, 5000); },
       "Loading SAT failed"},
      {"MSAT extension outside the image",
       [](std::string& b, const OleImage&) {
         putLE32(b, 44, 200);
         putLE32(b, 68, 9999);
         putLE32(b, 72, 1);
       },
       "Loading MSAT failed"},
      {"no short SAT", [](std::string& b, const OleImage&) { putLE32(b, 60, kEndOfChain); }, "Loading shortSAT failed"},
      {"directory start out of range", [](std::string& b, const OleImage&) { putLE32(b, 48, 0x7FFFFFF0); },
       "Loading directory tree failed"},
      {"entry type 6", [](std::string& b, const OleImage& i) { b[i.entryOffset[2] + 66] = 6; },
       "Loading directory tree failed"},
      {"root without sectors",
       [](std::string& b, const OleImage& i) { putLE32(b, i.entryOffset[0] + 116, kEndOfChain); },
       "Loading short-stream container failed"},
      {"root larger than its chain",
       [](std::string& b, const OleImage& i) { putLE32(b, i.entryOffset[0] + 120, 0x100000); },
       "Loading short-stream container failed"},
      {"entry 0 is a storage", [](std::string& b, const OleImage& i) { b[i.entryOffset[0] + 66] = 1; },
       "Creating OLE Tree failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good.bytes;
    c.mutate(bytes, good);
    OleCompoundReader reader;
    startTraceCapture(dir.path());
    EXPECT_FALSE(parseImage(reader, bytes));
    const std::string trace = stopTraceCapture(dir.path());
    EXPECT_NE(trace.find("OLE Parser: start of parsing of sample.doc\n"), std::string::npos) << trace;
    for (const char* line :
         {"This file is not an OLE", "Loading MSAT failed", "Loading SAT failed", "Loading shortSAT failed",
          "Loading directory tree failed", "Loading short-stream container failed", "Creating OLE Tree failed"}) {
      const bool expected = c.trace && std::string(c.trace) == line;
      EXPECT_EQ(trace.find(std::string(line) + "\n") != std::string::npos, expected) << line << "\n" << trace;
    }
    EXPECT_TRUE(reader.root.children.empty() && reader.root.streams.empty());
  }
}

TEST(OleCompoundReader, LoadsLenientMsatsAndRefusesImagesOf4GiB) {
  const OleImage good = writeOleImage(sampleEntries());
  // Ids the header does not supply stay 0, which names the first SAT sector (as the header's
  // unused slots do here).
  std::string noExtension = good.bytes;
  for (uint32_t i = good.satSectors; i < 109; ++i) putLE32(noExtension, 76 + 4 * i, 0);
  putLE32(noExtension, 44, 150);
  OleCompoundReader a;
  EXPECT_TRUE(parseImage(a, noExtension));

  // One extension sector supplies ids 109..199 (sector 0 again) and holds free ids after them,
  // which are never read.
  std::string extended = noExtension;
  const uint32_t extension = static_cast<uint32_t>((extended.size() - 512) / 512);
  extended.resize(extended.size() + 512, '\0');
  for (uint32_t j = 0; j < 127; ++j) putLE32(extended, good.sectorOffset(extension) + 4 * j, j < 91 ? 0 : kFreeSector);
  putLE32(extended, good.sectorOffset(extension) + 4 * 127, kEndOfChain);
  putLE32(extended, 44, 200);
  putLE32(extended, 68, extension);
  putLE32(extended, 72, 1);
  OleCompoundReader b;
  EXPECT_TRUE(parseImage(b, extended));
  EXPECT_EQ(oleStreamContents(b), oleStreamContents(a));

  OleCompoundReader huge;
  EXPECT_FALSE(
      huge.parse(reinterpret_cast<const uint8_t*>(good.bytes.data()), (uint64_t{1} << 32) + good.bytes.size(), L"x"));
}

TEST(OleCompoundReader, DecodesNamesAndCollectsSiblingsLeftRightSelf) {
  // Root's child is B, with A as its left and C as its right sibling.
  std::vector<OleEntrySpec> entries(6);
  entries[0] = {u"Root Entry", 5, kNoEntry, kNoEntry, 2, ""};
  entries[1] = {u"A", 2, kNoEntry, kNoEntry, kNoEntry, "aaa"};
  entries[2] = {u"B", 1, 1, 3, kNoEntry, ""};
  entries[3] = {u"C", 2, kNoEntry, kNoEntry, kNoEntry, "ccc"};
  entries[4] = {u"D", 2, kNoEntry, kNoEntry, kNoEntry, "ddd"};
  entries[5] = {u"E", 2, kNoEntry, kNoEntry, kNoEntry, "eee"};  // reached by no link
  OleImage image = writeOleImage(entries);
  OleCompoundReader ordered;
  ASSERT_TRUE(parseImage(ordered, image.bytes));
  ASSERT_EQ(ordered.root.streams.size(), 2u);
  EXPECT_EQ(ordered.root.streams[0].name, L"A");
  EXPECT_EQ(ordered.root.streams[1].name, L"C");
  ASSERT_EQ(ordered.root.children.size(), 1u);
  EXPECT_EQ(ordered.root.children[0].name, L"B");

  // Name lengths: 66 bytes keeps 31 characters, 2 gives an empty name, 0 a single NUL and no links.
  std::string& b = image.bytes;
  for (int c = 0; c < 32; ++c) putLE16(b, image.entryOffset[1] + 2 * c, static_cast<uint16_t>('a' + c % 26));
  putLE16(b, image.entryOffset[1] + 64, 66);
  putLE16(b, image.entryOffset[3] + 64, 2);
  putLE32(b, image.entryOffset[2] + 76, 4);  // B's child: D
  putLE16(b, image.entryOffset[4] + 64, 0);
  for (const size_t link : {68, 72, 76}) putLE32(b, image.entryOffset[4] + link, 5);  // never followed
  OleCompoundReader names;
  ASSERT_TRUE(parseImage(names, b));
  ASSERT_EQ(names.root.streams.size(), 2u);
  EXPECT_EQ(names.root.streams[0].name, std::wstring(L"abcdefghijklmnopqrstuvwxyzabcde"));
  EXPECT_EQ(names.root.streams[1].name, L"");
  ASSERT_EQ(names.root.children.size(), 1u);
  const OleTreeNode& storageB = names.root.children[0];
  ASSERT_EQ(storageB.children.size(), 1u);
  EXPECT_EQ(storageB.children[0].name, std::wstring(1, L'\0'));
  EXPECT_TRUE(storageB.children[0].children.empty() && storageB.children[0].streams.empty());
  EXPECT_TRUE(storageB.streams.empty());
}

TEST(OleCompoundReader, ReadsOnlyStreamsWhoseChainsCoverThem) {
  std::vector<OleEntrySpec> entries = flattenOleTree({
      {u"Big", false, pattern(5000, 1), {}},
      {u"Small", false, pattern(100, 2), {}},
      {u"Empty", false, "", {}},
  });
  const OleImage image = writeOleImage(entries);
  OleCompoundReader reader;
  ASSERT_TRUE(parseImage(reader, image.bytes));
  std::vector<uint8_t> out = {9};
  auto read = [&](const std::wstring& name, uint32_t size, uint32_t start) {
    out = {9};
    for (const OleStreamRef& s : reader.root.streams) {
      if (s.name == name)
        return reader.readStream({name, size ? size : s.size, start != 1234 ? start : s.startSector}, out);
    }
    return false;
  };
  EXPECT_TRUE(read(L"Big", 0, 1234));
  EXPECT_EQ(std::string(out.begin(), out.end()), entries[1].data);
  // Size 0 with an end-of-chain start cannot be read, and the vector stays as it was.
  EXPECT_FALSE(read(L"Empty", 0, 1234));
  EXPECT_EQ(out, std::vector<uint8_t>{9});
  // A chain shorter than the size: two short sectors for 200 bytes.
  EXPECT_FALSE(read(L"Small", 200, 1234));
  // A regular stream asking for more than its chain holds.
  EXPECT_FALSE(read(L"Big", 6000, 1234));
  // Only the sectors the size needs are read: the first 600 bytes of the big stream.
  EXPECT_TRUE(read(L"Big", 4096, 1234));
  EXPECT_EQ(std::string(out.begin(), out.end()), entries[1].data.substr(0, 4096));
}

// Hostile images: each must parse (or fail) fast and within a small memory budget.
long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void expectCheap(const std::string& bytes, const char* what) {
  SCOPED_TRACE(what);
  const long before = peakRssKiB();
  const auto start = std::chrono::steady_clock::now();
  OleCompoundReader reader;
  if (parseImage(reader, bytes)) {
    (void)oleStreamContents(reader);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 100);
  EXPECT_LT(peakRssKiB() - before, 64 * 1024);
}

TEST(OleCompoundReader, HostileImagesStayCheap) {
  const OleImage base = writeOleImage(sampleEntries());

  // 51,200 SAT sectors all named by default id 0, and every table and stream chain a
  // two-sector loop.
  std::string amplified(512 + 9 * 512, '\0');
  amplified.replace(0, 76, base.bytes.substr(0, 76));
  putLE32(amplified, 44, 51200);
  putLE32(amplified, 72, 0);
  for (uint32_t i = 0; i < 109; ++i) putLE32(amplified, 76 + 4 * i, 0);
  for (uint32_t j = 0; j < 128; ++j) putLE32(amplified, 512 + 4 * j, j % 2 ? 2 : 1);
  putLE32(amplified, 48, 1);
  putLE32(amplified, 60, 1);
  // Entry 0 of sector 1: a root whose container is the same loop, with a huge stream as child.
  const size_t root = 512 + 512;
  putLE16(amplified, root + 64, 2);
  amplified[root + 66] = 5;
  putLE32(amplified, root + 76, 1);
  putLE32(amplified, root + 116, 1);
  putLE32(amplified, root + 120, 1024);
  const size_t stream = root + 128;
  putLE16(amplified, stream + 64, 4);
  amplified[stream + 66] = 2;
  putLE32(amplified, stream + 68, kNoEntry);
  putLE32(amplified, stream + 72, kNoEntry);
  putLE32(amplified, stream + 116, 1);
  putLE32(amplified, stream + 120, 0xFFFFFF00);
  putLE32(amplified, 56, 4096);
  expectCheap(amplified, "MSAT amplification with a SAT loop");

  // Sibling links that all lead back into the group: 2^1000 paths without a visited set.
  std::vector<OleEntrySpec> siblings(2000);
  siblings[0] = {u"Root Entry", 5, kNoEntry, kNoEntry, 1, ""};
  for (uint32_t i = 1; i < siblings.size(); ++i) {
    const uint32_t n = i + 1 < siblings.size() ? i + 1 : 1;
    siblings[i] = {u"s", 1, n, n, i, ""};  // and each storage is its own child
  }
  siblings[1999] = {u"x", 2, 1, 1, kNoEntry, "x"};
  expectCheap(writeOleImage(siblings).bytes, "cyclic siblings and children");

  // 10,000 nested storages.
  std::vector<OleEntrySpec> deep(10001);
  deep[0] = {u"Root Entry", 5, kNoEntry, kNoEntry, 1, ""};
  for (uint32_t i = 1; i < deep.size(); ++i)
    deep[i] = {u"d", 1, kNoEntry, kNoEntry, i + 1 < deep.size() ? i + 1 : kNoEntry, ""};
  deep.push_back({u"leaf", 2, kNoEntry, kNoEntry, kNoEntry, "leaf"});
  const std::string deepBytes = writeOleImage(deep).bytes;
  expectCheap(deepBytes, "deep storages");
  OleCompoundReader reader;
  ASSERT_TRUE(parseImage(reader, deepBytes));
  size_t depth = 0;
  for (const OleTreeNode* n = &reader.root; !n->children.empty(); n = &n->children[0]) ++depth;
  EXPECT_EQ(depth, OleCompoundReader::kMaxTreeDepth);
}

}  // namespace
