// VBA project extraction: finding the project storages, the stream records in both modes, the
// compressed-source search and the decompression, checked against an independent extractor on
// projects written the way an Office application writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/TempDir.h"
#include "parsers/OleCompoundReader.h"
#include "parsers/VbaProjectExtractor.h"
#include "parsers/support/OleImageWriter.h"
#include "parsers/support/OleTools.h"
#include "parsers/support/VbaProjectWriter.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string moduleSource(const std::string& name, int lines) {
  std::string s = "Attribute VB_Name = \"" + name + "\"\r\n";
  s += "Sub AutoOpen()\r\n";
  for (int i = 0; i < lines; ++i) s += "    Shell \"cmd /c echo line " + std::to_string(i % 7) + "\"\r\n";
  return s + "End Sub\r\n";
}

TEST(VbaDecompress, ContainersDecodeOrFailWithoutLeavingTheirBuffers) {
  // Chunk header of a compressed chunk holding n bytes after the header.
  auto header = [](size_t n) {
    // The low 12 bits hold n - 1, because the format counts the whole chunk, two header bytes
    // included, and subtracts 3. The high nibble 0xB joins the chunk signature and the compressed
    // flag. header(4) gives the bytes 03 B0.
    return std::string{static_cast<char>((n - 1) & 0xFF), static_cast<char>(0xB0 | (((n - 1) >> 8) & 0x0F))};
  };
  auto token = [](unsigned offset, unsigned length, unsigned bitCount) {
    // The offset less 1 fills the top bitCount bits and the length less 3 the rest, low byte
    // first: token(2, 7, 4) is (1 << 12) | 4 = 0x1004, stored as 04 10. The token doesn't record
    // its own split, so bitCount must fit the number of bytes already decoded in the chunk.
    const unsigned v = ((offset - 1) << (16 - bitCount)) | (length - 3);
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  };
  const std::string seventeen = "ABCDEFGHIJKLMNOPQ";
  // The 22 bytes are two groups of a flag byte with 8 literals, then a flag byte, one literal and
  // a token: 9 + 9 + 4. By then 17 bytes are decoded, one more than 4 offset bits can reach, so
  // the width is 5 and offset 17 copies ABC from the start.
  std::string late = std::string("\x01") + header(22);
  late += std::string(1, '\0') + seventeen.substr(0, 8) + std::string(1, '\0') + seventeen.substr(8, 8) +
          std::string(1, '\x02') + seventeen.substr(16, 1) + token(17, 3, 5);
  const std::string raw(4096, 'r');
  struct Case {
    const char* name;
    std::string input;
    bool result;
    std::string output;
  };
  // Set bits in a flag byte, lowest first, mark copy tokens, so 0x04 means two literals and then a
  // token. Copying 7 bytes from 2 back after ab reads bytes that the same copy has just written.
  // The failing cases also fix what is left behind: without the signature byte the output is
  // untouched, while a later failure keeps the bytes decoded up to that point.
  const std::vector<Case> cases = {
      {"signature only", "\x01", true, ""},
      {"no signature", std::string("\x00\xB0\x00", 3), false, "untouched"},
      {"three literals", std::string("\x01") + header(4) + std::string(1, '\0') + "abc", true, "abc"},
      {"overlapping copy at the chunk start uses 4 offset bits",
       std::string("\x01") + header(5) + "\x04" + "ab" + token(2, 7, 4), true, "ababababa"},
      {"copy 17 bytes in uses 5 offset bits", late, true, seventeen + "ABC"},
      {"uncompressed chunk then a compressed one",
       std::string("\x01\xFF\x3F", 3) + raw + header(2) + std::string(1, '\0') + "z", true, raw + "z"},
      {"bad chunk signature", std::string("\x01\xFF\x2F", 3) + "abc", false, ""},
      {"offset before the first byte", std::string("\x01") + header(5) + "\x04" + "ab" + token(3, 3, 4), false, "ab"},
      {"copy token cut off", std::string("\x01") + header(4) + "\x04" + "ab" + "\x01", false, "ab"},
      {"chunk header cut off", std::string("\x01") + header(4) + std::string(1, '\0') + "abc" + "\x01", false, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old content tells a call that clears its output from one that leaves it alone: a lone
    // signature must end empty, a missing one must change nothing.
    Bytes output = bytesOf("untouched");
    EXPECT_EQ(VbaProjectExtractor::decompress(bytesOf(c.input), output), c.result);
    EXPECT_EQ(textOf(output), c.output);
  }

  // A round trip through the writer's compressor, and a cap that keeps the first bytes.
  const std::string source = moduleSource("Module1", 2000);
  Bytes output;
  ASSERT_TRUE(VbaProjectExtractor::decompress(bytesOf(vbaCompress(source)), output));
  EXPECT_EQ(textOf(output), source);
  // Reaching the cap counts as success, so the result alone doesn't tell a caller that text was
  // cut. The output still holds the full source here, so the call must replace it, not append.
  ASSERT_TRUE(VbaProjectExtractor::decompress(bytesOf(vbaCompress(source)), output, 1000));
  EXPECT_EQ(textOf(output), source.substr(0, 1000));
  // One copy token repeats a byte 4098 times; a container of such chunks decodes far past any
  // size tied to its input, and the cap holds.
  std::string bomb = "\x01";
  // A chunk takes 6 bytes of input and describes 4099 bytes: the literal x and a token whose 12
  // length bits are all ones. The 12,001 input bytes would give about 8 million, so the cap of
  // 1,048,576 is reached long before the input ends.
  for (int i = 0; i < 2000; ++i) bomb += header(4) + "\x02" + "x" + token(1, 4098, 4);
  ASSERT_TRUE(VbaProjectExtractor::decompress(bytesOf(bomb), output, 1 << 20));
  EXPECT_EQ(output.size(), size_t{1} << 20);
}

TEST(VbaDecompress, CompressedSourceIsFoundByItsMarker) {
  const std::string container = vbaCompress(moduleSource("Module1", 3));
  struct Case {
    const char* name;
    std::string stored;
    bool found;
    size_t tailStart;
  };
  // The first 23 bytes of the container are not enough, alone or behind 10 others, while 24 are:
  // at least one byte must follow the marker. tailStart counts only where found is true.
  const std::vector<Case> cases = {
      {"23 bytes", container.substr(0, 23), false, 0},
      {"container first", container, true, 0},
      {"after 97 bytes of compiled code", std::string(97, '\x07') + container, true, 97},
      {"marker ending on the last byte", std::string(10, '\x07') + container.substr(0, 23), false, 0},
      {"one byte after the marker", std::string(10, '\x07') + container.substr(0, 24), true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes tail;
    EXPECT_EQ(VbaProjectExtractor::findCompressedSource(bytesOf(c.stored), tail), c.found);
    if (c.found) {
      EXPECT_EQ(textOf(tail), c.stored.substr(c.tailStart));
    }
  }
}

TEST(VbaDecompress, SkipSizedFieldStepsOverLengthAndData) {
  const Bytes bytes = {3, 0, 0, 0, 'a', 'b', 'c', 'd', 9, 0, 0, 0, 'x'};
  uint64_t offset = 0;
  EXPECT_TRUE(VbaProjectExtractor::skipSizedField(bytes, offset));
  EXPECT_EQ(offset, 7u);
  offset = 8;
  EXPECT_TRUE(VbaProjectExtractor::skipSizedField(bytes, offset));
  EXPECT_EQ(offset, 12u);  // the field runs past the end: only its length is passed
  // Exactly four bytes remain from 9, and even that is refused with the offset unchanged. A loop
  // over fields must therefore stop on false, or it would stay at the same place.
  offset = 9;
  EXPECT_FALSE(VbaProjectExtractor::skipSizedField(bytes, offset));
  EXPECT_EQ(offset, 9u);
}

struct Extracted {
  std::vector<std::string> names;
  std::vector<std::string> bytes;
};

// Takes the tree through the whole path: directory entries, image bytes, parsed reader, streams.
// Extraction must report success even if no project is found, since some cases expect no names at
// all. The checks are EXPECT because ASSERT can only be used in functions that return void.
Extracted extract(const std::vector<OleNodeSpec>& rootMembers, bool decompressModules) {
  const OleImage image = writeOleImage(flattenOleTree(rootMembers));
  OleCompoundReader reader;
  EXPECT_TRUE(reader.parse(reinterpret_cast<const uint8_t*>(image.bytes.data()), image.bytes.size(), L"t"));
  VbaProjectExtractor extractor;
  std::vector<VbaStream> out;
  EXPECT_TRUE(extractor.extractVbaStreams(&reader, out, decompressModules));
  Extracted e;
  for (const VbaStream& s : out) {
    e.names.push_back(s.name);
    e.bytes.push_back(textOf(s.bytes));
  }
  return e;
}

OleNodeSpec stream(const std::u16string& name, const std::string& data) { return {name, false, data, {}}; }
OleNodeSpec storage(const std::u16string& name, std::vector<OleNodeSpec> members) {
  return {name, true, "", std::move(members)};
}

TEST(VbaProjectExtraction, FindsProjectStoragesAndReturnsTheirStreams) {
  const std::string source = moduleSource("Module1", 20);
  // The same 100 filler bytes go in front of the compressed source and into the call that builds
  // the dir stream, so the two agree on the module. Change them together.
  const std::string module = std::string(100, '\x07') + vbaCompress(source);
  const std::string dir = vbaDirStream({{"Module1", source, std::string(100, '\x07')}});
  const std::string project = "Module=Module1\r\n";
  auto vba = [&](const std::u16string& name, const std::u16string& dirName) {
    return storage(name, {stream(dirName, vbaCompress(dir)), stream(u"_VBA_PROJECT", "\xCC\x61\xFF\xFF"),
                          stream(u"Module1", module)});
  };
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<OleNodeSpec> tree;
    Names found;  // record names (modules decompressed)
  };
  // levels counts the storages down to Macros, and VBA lies one below. nest(3) gives L, L, Macros,
  // VBA, so VBA is on level four and is found; nest(4) puts it on level five, deeper than the
  // search goes.
  auto nest = [&](int levels) {
    OleNodeSpec node = storage(u"Macros", {stream(u"PROJECT", project), vba(u"VBA", u"dir")});
    for (int i = 1; i < levels; ++i) node = storage(u"L", {node});
    return std::vector<OleNodeSpec>{node};
  };
  // Names are matched with their case: vba or Dir instead of VBA or dir hides the project, and so
  // does a missing PROJECT stream. Streams come back in the reverse of the order in which the tree
  // lists them, here dir, _VBA_PROJECT, Module1.
  const std::vector<Case> cases = {
      {"project under Macros",
       {storage(u"Macros", {stream(u"PROJECT", project), vba(u"VBA", u"dir")})},
       {"Module1", "_VBA_PROJECT", "dir"}},
      {"no PROJECT stream", {storage(u"Macros", {vba(u"VBA", u"dir")})}, {}},
      {"storage named vba", {storage(u"Macros", {stream(u"PROJECT", project), vba(u"vba", u"dir")})}, {}},
      {"dir stream named Dir", {storage(u"Macros", {stream(u"PROJECT", project), vba(u"VBA", u"Dir")})}, {}},
      {"project storage four levels down", nest(3), {"Module1", "_VBA_PROJECT", "dir"}},
      {"project storage five levels down", nest(4), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract(c.tree, true).names, c.found);
  }

  // Streams in both modes; a further DIR is decompressed like dir, a short module is returned
  // as stored, an empty one only without decompression.
  std::vector<OleNodeSpec> tree = {storage(
      u"Macros", {stream(u"PROJECT", project),
                  storage(u"VBA", {stream(u"dir", vbaCompress(dir)), stream(u"_VBA_PROJECT", "\xCC\x61\xFF\xFF"),
                                   stream(u"Module1", module), stream(u"DIR", vbaCompress("second")),
                                   stream(u"Short", std::string(23, 'q')), stream(u"Empty", "")})})};
  const Extracted decoded = extract(tree, true);
  const Extracted stored = extract(tree, false);
  const Names withSource = {"Short", "DIR", "Module1", "_VBA_PROJECT", "dir"};
  EXPECT_EQ(decoded.names, withSource);
  EXPECT_EQ(decoded.bytes, (std::vector<std::string>{std::string(23, 'q'), "second", source, "\xCC\x61\xFF\xFF", dir}));
  // The empty stream has no chain to read in either mode.
  EXPECT_EQ(stored.names, withSource);
  // Only Module1 differs between the modes: stored, it keeps its 100 filler bytes and its
  // compressed form. _VBA_PROJECT and the 23-byte Short come back as stored in both.
  EXPECT_EQ(stored.bytes, (std::vector<std::string>{std::string(23, 'q'), "second", module, "\xCC\x61\xFF\xFF", dir}));

  VbaProjectExtractor extractor;
  std::vector<VbaStream> out;
  EXPECT_FALSE(extractor.extractVbaStreams(nullptr, out, true));
}

// The module sources an independent extractor prints, by module name: the text of each
// <module name="..."> element's CDATA section.
std::map<std::string, std::string> independentSources(const std::string& file) {
  std::map<std::string, std::string> sources;
  const std::optional<std::string> output = runCommand("gsf-vba-dump '" + file + "' 2>/dev/null");
  if (!output) return sources;
  const std::string& text = *output;
  for (size_t at = text.find("<module name=\""); at != std::string::npos; at = text.find("<module name=\"", at + 1)) {
    const size_t nameStart = at + 14;
    const size_t nameEnd = text.find('"', nameStart);
    const size_t dataStart = text.find("<![CDATA[", nameEnd);
    const size_t dataEnd = text.find("]]>", dataStart);
    // One check serves all three searches: find returns npos when it starts at npos, so an early
    // failure carries through to dataEnd. Modules read before a broken element are kept.
    if (nameEnd == std::string::npos || dataStart == std::string::npos || dataEnd == std::string::npos) break;
    sources[text.substr(nameStart, nameEnd - nameStart)] = text.substr(dataStart + 9, dataEnd - dataStart - 9);
  }
  return sources;
}

TEST(VbaProjectExtraction, ModuleSourcesMatchAnIndependentExtractor) {
  if (!haveProgram("gsf") || !haveProgram("gsf-vba-dump")) GTEST_SKIP() << "libgsf's tools are not installed";
  TempDir dir;
  // The other extractor wants the container's signature byte at the very start of a module
  // stream too, so the compiled parts begin with it.
  const std::vector<VbaModuleSpec> modules = {
      {"Module1", moduleSource("Module1", 5), "\x01" + std::string(39, '\x11')},
      {"ThisDocument", moduleSource("ThisDocument", 900), "\x01" + std::string(2999, '\x22')},
      {"Sheet1", moduleSource("Sheet1", 0), "\x01"},
  };
  writeVbaProjectFiles(dir.file("tree"), "Macros", modules);
  dir.write("tree/WordDocument", std::string(6000, 'w'));
  const std::string file = dir.file("macro.doc");
  ASSERT_TRUE(
      runCommand("cd '" + dir.file("tree") + "' && gsf createole '" + file + "' WordDocument Macros >/dev/null 2>&1"));
  const std::map<std::string, std::string> theirs = independentSources(file);
  // The map is also empty when the other tool fails to run, so the count is checked before any
  // source is compared.
  ASSERT_EQ(theirs.size(), modules.size());

  const std::string bytes = readWholeFile(file);
  OleCompoundReader reader;
  ASSERT_TRUE(reader.parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), L"macro.doc"));
  VbaProjectExtractor extractor;
  std::vector<VbaStream> out;
  ASSERT_TRUE(extractor.extractVbaStreams(&reader, out, true));
  for (const VbaModuleSpec& m : modules) {
    SCOPED_TRACE(m.name);
    // out also holds streams that are not modules, such as dir, so names are matched one by one.
    // seen catches a module missing from out, for which the checks inside the loop would not run.
    bool seen = false;
    for (const VbaStream& s : out) {
      if (s.name != m.name) continue;
      seen = true;
      EXPECT_EQ(textOf(s.bytes), m.source);
      // It prints a few bytes past the source's end; the source itself must agree.
      ASSERT_TRUE(theirs.count(m.name));
      EXPECT_EQ(theirs.at(m.name).substr(0, m.source.size()), textOf(s.bytes));
    }
    EXPECT_TRUE(seen);
  }
}

}  // namespace
