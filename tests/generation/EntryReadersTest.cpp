/*
 * Feeds small lists, packed into a bundle, to the line readers of Scanner and checks where their
 * lines end up. A test writes its entries with openBundle, opens one as a stream, runs a reader on
 * it and closes the stream. It then looks at what the reader left behind: the count of loaded
 * signatures, the contents of the unit matchers, the names found in a 16-byte sample, or the flag
 * and technique maps. The units and maps belong to the fixture, while the count is static and
 * shared by the whole process.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "generation/support/ReaderTestSupport.h"
#include "scanner/core/Scanner.h"
#include "generation/EntryReaders.h"

namespace {

// An id from a later bundle is its own number with this bit set, so 123 becomes
// 1152921504606847099. The bit lies below the sign bit of 64-bit numbers, so the id still fits the
// signed keys of the flag map.
constexpr uint64_t kBit60 = uint64_t{1} << 60;

// 16 bytes with the pattern (hex) at offset 4.
std::string sampleWith(const std::string& hexPattern, size_t offset = 4) {
  // Four pattern bytes at the default offset fill positions 4 to 7, and the rest stays zero.
  // Offset plus pattern length must stay within 16, or replace makes the string longer; an offset
  // above 16 throws.
  std::string bytes(16, '\0');
  const std::string pattern = unhex(hexPattern);
  bytes.replace(offset, pattern.size(), pattern);
  return bytes;
}

class EntryReadersTest : public ReaderFixture {
 protected:
  void SetUp() override {
    ReaderFixture::SetUp();
    // The readers add to this static counter, so without the reset a test would start from the
    // total of the one before it.
    Scanner::loadedSignatureCount = 0;
  }

  // A laterBundle of 0 stores names as the list has them; with 1 they are expected in the form
  // laterBundleName gives. The tag inside a line, not the entry name, picks the unit, which is why
  // so many units are passed.
  void readText(const std::string& entryName, int32_t laterBundle) {
    BundleEntryStream* stream = entry(entryName);
    Scanner::loadTextSignatures(bundle, stream, names, pe, unk, any, script, rtf, pdf, ole, memory, wmic, flags,
                                laterBundle);
    closeEntry(stream);
  }

  // Any other text falls through to the matcher of unk, so a misspelt unit name gives no error but
  // a lookup in the wrong matcher. memsig and memcmd are two matchers of one unit.
  BinarySignatureMatcher& matcherOf(const std::string& unit) {
    if (unit == "pe") return *pe.matcher;
    if (unit == "any") return *any.matcher;
    if (unit == "script") return *script.matcher;
    if (unit == "rtf") return *rtf.matcher;
    if (unit == "pdf") return *pdf.matcher;
    if (unit == "ole") return *ole.matcher;
    if (unit == "memsig") return *memory.matcher;
    if (unit == "memcmd") return *memory.commandMatcher;
    if (unit == "wmic") return *wmic.matcher;
    if (unit == "registry") return *registry.matcher;
    return *unk.matcher;
  }

  // Empty units are left out, so a signature that lands in the wrong unit shows up as an extra
  // key. The registry matcher is absent because readText doesn't fill it.
  std::map<std::string, int32_t> countsByUnit() {
    std::map<std::string, int32_t> counts;
    for (const char* unit : {"pe", "any", "script", "rtf", "pdf", "ole", "memsig", "memcmd", "wmic", "unk"}) {
      const int32_t count = matcherCount(&matcherOf(unit));
      if (count) counts[unit] = count;
    }
    return counts;
  }
};

// One line of a signature list and where its signature must land: the unit, the name stored
// in the name cache and the pattern that finds it ("" when the line adds nothing that a
// buffer can find).
struct TextLineCase {
  const char* what;
  std::string line;
  const char* unit;  // nullptr: nothing added
  // A tag without a unit of its own is kept in the name, as in "v2,elf,Elf.A.11".
  std::string storedName;
  std::string pattern;
};

// Built on first use and returned by reference, because the test walks it twice: to write the list
// and to look the signatures up. Patterns that load must differ from each other, since a sample
// has to give back exactly one name.
const std::vector<TextLineCase>& textLineCases() {
  static const std::vector<TextLineCase> cases = {
      {"pe tag", "Pe.A.1:pe,*,A1A2A3A4", "pe", "Pe.A.1", "A1A2A3A4"},
      {"any tag", "Any.A.2:any,*,A1A2A3A5", "any", "Any.A.2", "A1A2A3A5"},
      {"js tag", "Js.A.3:js,*,A1A2A3A6", "script", "Js.A.3", "A1A2A3A6"},
      {"vbs tag", "Vbs.A.4:vbs,*,A1A2A3A7", "script", "Vbs.A.4", "A1A2A3A7"},
      {"rtf tag", "Rtf.A.5:rtf,*,A1A2A3A8", "rtf", "Rtf.A.5", "A1A2A3A8"},
      {"pdf tag", "Pdf.A.6:pdf,*,A1A2A3A9", "pdf", "Pdf.A.6", "A1A2A3A9"},
      {"cfb tag", "Ole.A.7:cfb,*,A1A2A3AA", "ole", "Ole.A.7", "A1A2A3AA"},
      {"memsig tag", "Mem.A.8:memsig,*,A1A2A3AB", "memsig", "Mem.A.8", "A1A2A3AB"},
      {"memcmd tag", "Cmd.A.9:memcmd,*,A1A2A3AC", "memcmd", "Cmd.A.9", "A1A2A3AC"},
      {"wmic tag", "Wmi.A.10:wmic,*,A1A2A3AD", "wmic", "Wmi.A.10", "A1A2A3AD"},
      {"unlisted tag goes to _unk with its tag", "Elf.A.11:elf,*,B1B2B3B4", "unk", "v2,elf,Elf.A.11", "B1B2B3B4"},
      {"tags are case-sensitive", "Up.A.12:PE,*,B1B2B3B5", "unk", "v2,PE,Up.A.12", "B1B2B3B5"},
      {"four comma fields join the location", "Loc.A.13:pe,4,0,C1C2C3C4", "pe", "Loc.A.13", "C1C2C3C4"},
      {"colon parts reach the matcher", "Colon.A.14:pe,*,C5C6C7C8:RH;512", nullptr, "", ""},
      {"a whole rolling part is kept", "Roll.A.15:pe,*,4D5A9000:RH;512;label;12345;0123456789abcdef0123456789ABCDEF",
       "pe", "", ""},
      {"no colon", "NoColon.A.16", nullptr, "", ""},
      {"two comma fields", "Two.A.17:pe,D1D2D3D4", nullptr, "", ""},
      {"five comma fields", "Five.A.18:pe,4,0,1,D1D2D3D5", nullptr, "", ""},
      {"ten and more comma fields", "Ten.A.19:pe,1,2,3,4,5,6,7,8,9,D1D2D3D6", nullptr, "", ""},
      {"bad pattern is not counted", "Bad.A.20:pe,*,ZZ", nullptr, "", ""},
      {"indented with a space", " Space.A.21:pe,*,E1E2E3E4", nullptr, "", ""},
      {"indented with a tab", "\tTab.A.22:pe,*,E1E2E3E5", nullptr, "", ""},
      {"starts with a byte above 0x7F", "\xC3\xA9Hi.A.23:pe,*,E1E2E3E6", nullptr, "", ""},
      {"a space ends the pattern", "Trail.A.24:pe,*,E5E6E7E8 and more", "pe", "Trail.A.24", "E5E6E7E8"},
      {"a high byte ends the pattern", "High.A.25:pe,*,E9EAEBEC\xC3\xA9", "pe", "High.A.25", "E9EAEBEC"},
      {"CR LF line end", "Crlf.A.26:pe,*,F1F2F3F4\r", "pe", "Crlf.A.26", "F1F2F3F4"},
      {"empty line", "", nullptr, "", ""},
  };
  return cases;
}

// Seventeen lines of the table name a unit and three more are added below, so 20 signatures must
// load: nine in pe, two each in script and unk, and one each in seven other matchers.
TEST_F(EntryReadersTest, TextSignatureLinesFollowTheirGrammar) {
  std::string text;
  int accepted = 0;
  std::map<std::string, int32_t> expectedCounts;
  for (const auto& c : textLineCases()) {
    text += c.line + "\n";
    if (c.unit) {
      ++accepted;
      ++expectedCounts[c.unit];
    }
  }
  // A line longer than the reader's buffer comes back in pieces, each read as a line: the piece
  // that starts in the middle of the long line is a signature line of its own.
  std::string longLine = "Long.A.30:pe,*,F5F6F7F8";
  // The padding makes the line exactly kLineCapacity - 1 characters, the most one read returns, so
  // the next piece starts at the P of "Piece". One space more and that piece would be refused as
  // indented; one less and its first letter would go to the long line.
  longLine.append(Scanner::kLineCapacity - 1 - longLine.size(), ' ');
  text += longLine + "Piece.A.31:pe,*,F9FAFBFC\n";
  accepted += 2;
  expectedCounts["pe"] += 2;
  text += "Last.A.32:pe,*,FAFBFCFD";  // no line end at the end of the entry
  accepted += 1;
  expectedCounts["pe"] += 1;

  openBundle({{"main.sig", text}});
  readText("main.sig", 0);

  EXPECT_EQ(Scanner::loadedSignatureCount.load(), accepted);
  EXPECT_EQ(countsByUnit(), expectedCounts);
  for (const auto& c : textLineCases()) {
    // The rolling part has a unit but no pattern, so the two counts above are all that covers it.
    if (!c.unit || c.pattern.empty()) continue;
    EXPECT_EQ(namesFound(matcherOf(c.unit), sampleWith(c.pattern)), std::vector<std::string>{c.storedName}) << c.what;
  }
  // The joined location "4,0" holds the hit at offset 4 only.
  EXPECT_TRUE(namesFound(*pe.matcher, sampleWith("C1C2C3C4", 5)).empty());
  EXPECT_EQ(namesFound(*pe.matcher, sampleWith("F9FAFBFC")), std::vector<std::string>{"Piece.A.31"});
  EXPECT_EQ(namesFound(*pe.matcher, sampleWith("F5F6F7F8")), std::vector<std::string>{"Long.A.30"});
  EXPECT_EQ(namesFound(*pe.matcher, sampleWith("FAFBFCFD")), std::vector<std::string>{"Last.A.32"});
}

TEST_F(EntryReadersTest, LaterBundleNamesGainBit60) {
  // The id comes from the digits right after the last dot and is 0 when there are none; text
  // behind the digits is passed over, so "A.12x" gives 12. The new id is appended and the old name
  // stays whole in front of it.
  EXPECT_EQ(Scanner::laterBundleName("Trojan.Gen.123"), "Trojan.Gen.123." + std::to_string(123 | kBit60));
  EXPECT_EQ(Scanner::laterBundleName("NoDot"), "NoDot." + std::to_string(kBit60));
  EXPECT_EQ(Scanner::laterBundleName("Word.Last"), "Word.Last." + std::to_string(kBit60));
  EXPECT_EQ(Scanner::laterBundleName("A.12x"), "A.12x." + std::to_string(12 | kBit60));
  EXPECT_EQ(Scanner::laterBundleName("A..7"), "A..7." + std::to_string(7 | kBit60));

  openBundle({{"later.sig", "Pe.A.123:pe,*,A1A2A3A4\nOdd.B:elf,*,B1B2B3B4\n"},
              {"later.sig.Registry", "Reg.C.5:x,A0A1A2A3\n"},
              {"later.bflg", "Flag.D.9:4\n"}});
  readText("later.sig", 1);
  BundleEntryStream* stream = entry("later.sig.Registry");
  // Passing 2 here and 1 for the other entries gives the same bit, so this number doesn't enter
  // the id.
  Scanner::loadRegistrySignatures(bundle, stream, names, registry, flags, 2);
  closeEntry(stream);
  stream = entry("later.bflg");
  Scanner::loadMalwareFlags(bundle, stream, flags, 1);
  closeEntry(stream);

  EXPECT_EQ(namesFound(*pe.matcher, sampleWith("A1A2A3A4")),
            std::vector<std::string>{"Pe.A.123." + std::to_string(123 | kBit60)});
  // The tag prefix goes in front of the rewritten name. "Odd.B" has no digits, so its id is bit 60
  // alone.
  EXPECT_EQ(namesFound(*unk.matcher, sampleWith("B1B2B3B4")),
            std::vector<std::string>{"v2,elf,Odd.B." + std::to_string(kBit60)});
  EXPECT_EQ(namesFound(*registry.matcher, sampleWith("A0A1A2A3")),
            std::vector<std::string>{"Reg.C.5." + std::to_string(5 | kBit60)});
  // The flag lands under the rewritten id, apart from the primary bundle's id 9.
  EXPECT_EQ(flags.flags(), (std::map<int64_t, int32_t>{{static_cast<int64_t>(9 | kBit60), 4}}));
}

TEST_F(EntryReadersTest, ApplicationControlLines) {
  std::string ids1024, ids1025;
  // Builds "0|1|2|..." with one digit per id, so cutting two characters below removes exactly one
  // id and leaves 1024, a list that is still accepted.
  for (int i = 0; i < 1025; ++i) (i == 0 ? ids1025 : ids1025 += "|") += std::to_string(i % 10);
  ids1024 = ids1025.substr(2);
  const std::string text =
      "ACC.X.1,5|7,*,A1B2C3D4\n"
      "ACC.X.2,5,*,A1B2C3D5:RH;512\n"       // colon parts reach the matcher (and spoil this one)
      "ACC.X.3,5,4,0,A1B2C3D6\n"            // five fields: location "4,0"
      "ACC.X.4,6,4,0,A1B2C3D7,ZZ,more\n"    // six and more: the rest is ignored
      "ACC.X.5,,*,A1B2C3D8\n"               // empty id list
      "ACC.X.6,5|x,*,A1B2C3D9\n"            // a piece without digits
      "ACC.X.7,5|99999999999,*,A1B2C3DA\n"  // out of the 32-bit range
      "ACC.X.8,-3,*,A1B2C3DB\n"             // a sign is allowed
      "ACC.X.9,12abc,*,A1B2C3DC\n"          // text after the digits is ignored
      "ACC.X.10,5,*\n"                      // too few fields: skipped silently
      "ACC.X.11," +
      ids1025 +
      ",*,A1B2C3DD\n"  // more ids than a signature holds
      "ACC.X.12," +
      ids1024 + ",*,A1B2C3DE\n";
  openBundle({{"a.acc_sig", text}});
  BundleEntryStream* stream = entry("a.acc_sig");
  startTrace();
  Scanner::loadApplicationControlSignatures(bundle, stream, names, pe);
  const std::string trace = stopTrace();
  closeEntry(stream);

  // ACC.X.1, 3, 4, 8, 9 and 12 load. The matcher refuses 2, 10 has too few fields, and 5, 6, 7 and
  // 11 fail on their ids.
  EXPECT_EQ(Scanner::loadedSignatureCount.load(), 6);
  EXPECT_EQ(matcherCount(pe.matcher.get()), 6);
  for (const char* bad : {"ACC.X.5", "ACC.X.6", "ACC.X.7", "ACC.X.11"}) {
    EXPECT_NE(trace.find(std::string("bad cat id for signature ") + bad + "\n"), std::string::npos) << bad;
  }
  EXPECT_EQ(trace.find("ACC.X.10"), std::string::npos);
  // The ids are appended to the stored name as unsigned 32-bit numbers, so -3 becomes 4294967296 -
  // 3 = 4294967293. ACC.X.12 is covered by the counts alone.
  const struct {
    const char* pattern;
    std::string name;
  } found[] = {
      {"A1B2C3D4", "ACC.X.1.5|7"},        {"A1B2C3D6", "ACC.X.3.5"},  {"A1B2C3D7", "ACC.X.4.6"},
      {"A1B2C3DB", "ACC.X.8.4294967293"}, {"A1B2C3DC", "ACC.X.9.12"},
  };
  for (const auto& f : found) {
    EXPECT_EQ(namesFound(*pe.matcher, sampleWith(f.pattern)), std::vector<std::string>{f.name}) << f.pattern;
  }
  EXPECT_TRUE(namesFound(*pe.matcher, sampleWith("A1B2C3D6", 6)).empty());
}

// The part between the name and the next ':' must have exactly two comma fields, and the second is
// the pattern. The first, here "x", leaves no mark on the stored name.
TEST_F(EntryReadersTest, RegistryLines) {
  openBundle({{"r.sig.Registry",
               "Reg.A.1:x,A0A0A0A1\n"
               "Reg.A.2:A0A0A0A2\n"            // one comma field
               "Reg.A.3:x,y,A0A0A0A3\n"        // three comma fields
               "Reg.A.4:x,A0A0A0A4:ignored\n"  // colon fields after the first are dropped
               "Reg.A.5\n"}});
  BundleEntryStream* stream = entry("r.sig.Registry");
  Scanner::loadRegistrySignatures(bundle, stream, names, registry, flags, 0);
  closeEntry(stream);
  EXPECT_EQ(Scanner::loadedSignatureCount.load(), 2);
  EXPECT_EQ(matcherCount(registry.matcher.get()), 2);
  // The location is always "*": found anywhere.
  EXPECT_EQ(namesFound(*registry.matcher, sampleWith("A0A0A0A1", 9)), std::vector<std::string>{"Reg.A.1"});
  EXPECT_EQ(namesFound(*registry.matcher, sampleWith("A0A0A0A4")), std::vector<std::string>{"Reg.A.4"});
}

TEST_F(EntryReadersTest, FileTypeRuleLines) {
  openBundle({{"t.type",
               "exe:ext,exe\n"
               "colon:ext,a:b\n"  // everything after the first ':' is the rule
               "bad:nonsense\n"   // refused by the rule set, not counted
               "noColon\n"
               "  indented:ext,x\n"}});
  BundleEntryStream* stream = entry("t.type");
  Scanner::loadFileTypeRules(bundle, stream, rules);
  closeEntry(stream);
  // Accepted rules raise the signature count too, unlike the flag and technique lists.
  EXPECT_EQ(Scanner::loadedSignatureCount.load(), 2);
  ASSERT_EQ(rules.rules().size(), 2u);
  // No content is passed, so the path alone decides. The extension "a:b" can match just because
  // the rule text kept its own colon.
  EXPECT_EQ(rules.classify(L"/x.a:b", nullptr, 0), (std::set<std::string>{"colon"}));
  EXPECT_EQ(rules.classify(L"/x.exe", nullptr, 0), (std::set<std::string>{"exe"}));
}

TEST_F(EntryReadersTest, MitreAndFlagLines) {
  std::string many = "Mal.A.8:";
  for (int i = 1; i <= 129; ++i) {
    if (i > 1) many += '|';
    many += std::to_string(i);
    many += ",1";
  }
  openBundle({{"m.mitre",
               "Mal.A.5:1,2|3,4,5|6|7,8,9,10|x,y\n"  // item without ',' dropped; rest kept in the third
               "Mal.A.6:1,2:3\n"                     // two ':' make three fields: skipped
               "Mal.A.7:\n"                          // an empty list is still set
                   + many + "\n"},
              {"f.bflg",
               "Mal.B.8:16\n"
               "Mal.B.8:1\n"  // combined, never rejected
               "Mal.B.9:abc\n"
               "Mal.B.10:4:5\n"
               "Mal.B.11:12x\n"}});
  BundleEntryStream* stream = entry("m.mitre");
  Scanner::loadMitreLists(bundle, stream, flags);
  closeEntry(stream);
  stream = entry("f.bflg");
  Scanner::loadMalwareFlags(bundle, stream, flags, 0);
  closeEntry(stream);
  EXPECT_EQ(Scanner::loadedSignatureCount.load(), 0);

  using T = TechniqueTriple;
  const auto& lists = flags.lists();
  ASSERT_EQ(lists.count(5), 1u);
  // Missing numbers and text without digits become 0: "1,2" gives {1, 2, 0} and "x,y" gives {0, 0,
  // 0}. In "7,8,9,10" the third field is "9,10", which reads as 9.
  EXPECT_EQ(lists.at(5), (std::vector<T>{{1, 2, 0}, {3, 4, 5}, {7, 8, 9}, {0, 0, 0}}));
  EXPECT_EQ(lists.count(6), 0u);
  ASSERT_EQ(lists.count(7), 1u);
  EXPECT_TRUE(lists.at(7).empty());
  ASSERT_EQ(lists.count(8), 1u);
  ASSERT_EQ(lists.at(8).size(), 128u);  // the last item keeps the rest of the line
  // The 128th item is all that is left, "128,1|129,1". Its comma fields are "128", "1|129" and
  // "1", and reading a number stops at the bar, hence {128, 1, 1}.
  EXPECT_EQ(lists.at(8).back(), (T{128, 1, 1}));

  // 16 and 1 combine to 17, text without digits gives 0 and "12x" gives 12. Id 10 is absent
  // because its line has a second colon.
  EXPECT_EQ(flags.flags(), (std::map<int64_t, int32_t>{{8, 17}, {9, 0}, {11, 12}}));
}

// Gives a pattern back as its single path, so accepted lines and entries match one to one,
// whatever files the machine has.
void expandToItself(std::vector<std::wstring>& paths, const std::wstring& pattern) { paths.push_back(pattern); }

TEST_F(EntryReadersTest, PathLinesKeepSpacesAndNonAsciiText) {
  ScannerHooks hooks;
  hooks.expandPath = expandToItself;
  Scanner::setHooks(hooks);
  openBundle({{"p.fns2_sig",
               "Fns.A.1,c:/dir/file\r\n"
               " Fns.A.2,c:/Program Files/x y\n"
               "Fns.\xC3\xA9.3,c:/\xC3\xA9t\xC3\xA9\n"
               "\xFF\xFE,c:/bad\n"  // not UTF-8: an empty line for the unit, refused
               "NoComma\n"
               "\n"}});
  BundleEntryStream* stream = entry("p.fns2_sig");
  Scanner::loadPathSignatures(bundle, stream, names, fns);
  closeEntry(stream);
  EXPECT_EQ(Scanner::loadedSignatureCount.load(), 3);
  ASSERT_EQ(fns.entries().size(), 3u);
  // The names are looked up only after finishNames. Entries keep the order of their lines, which
  // the indexes below rely on.
  finishNames();
  EXPECT_EQ(names.nameOf(static_cast<uint32_t>(fns.entries()[0].id)), "Fns.A.1");
  EXPECT_EQ(names.nameOf(static_cast<uint32_t>(fns.entries()[1].id)), " Fns.A.2");
  EXPECT_EQ(fns.entries()[1].components.back(), L"x y");
  EXPECT_EQ(names.nameOf(static_cast<uint32_t>(fns.entries()[2].id)), "Fns.\xC3\xA9.3");
  EXPECT_EQ(fns.entries()[2].components.back(), L"\u00e9t\u00e9");
}

TEST_F(EntryReadersTest, ANullStreamReadsNothing) {
  // The entry holds a line that would load, so a count of 0 is due to the null stream.
  openBundle({{"x.sig", "Pe.A.1:pe,*,A1A2A3A4\n"}});
  Scanner::loadTextSignatures(bundle, nullptr, names, pe, unk, any, script, rtf, pdf, ole, memory, wmic, flags, 0);
  Scanner::loadMitreLists(bundle, nullptr, flags);
  EXPECT_EQ(Scanner::loadedSignatureCount.load(), 0);
}

}  // namespace
