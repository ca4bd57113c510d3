/*
 * Feeds package listings to the dpkg and rpm readers and checks the records they hand back. Input
 * goes through two small wrappers that collect what the reader's callback delivers, so the tests
 * compare records in delivery order. The dpkg reader is checked on one full paragraph, then on a
 * table of short texts, then on the machine's own database, where dpkg-query and a second parse of
 * the same file serve as references. The tests share no state; only the one on the machine's
 * database depends on the host, and it skips itself where the status file cannot be opened.
 */
#include "monitors/PackageReaders.h"

#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using Strings = std::vector<std::string>;

// The reader pulls its lines from a stream and pushes each record to the callback; the vector
// keeps the order of those calls.
std::vector<PackageRecord> dpkg(const std::string& text) {
  std::istringstream input(text);
  std::vector<PackageRecord> records;
  readDpkgStatus(input, [&](PackageRecord&& record) { records.push_back(std::move(record)); });
  return records;
}

// Unlike the dpkg reader, this one takes lines that are already split.
std::vector<PackageRecord> rpm(const Strings& lines) {
  std::vector<PackageRecord> records;
  readRpmInfo(lines, [&](PackageRecord&& record) { records.push_back(std::move(record)); });
  return records;
}

// Keeps order, duplicates and empty names, since the edge cases expect lists such as {"a", ""} and
// {"a", "a"}.
Strings names(const std::vector<PackageRecord>& records) {
  Strings out;
  for (const PackageRecord& record : records) out.push_back(record.name);
  return out;
}

TEST(DpkgStatus, FieldsOfOneParagraph) {
  const auto records = dpkg(
      "Package: libfoo1\n"
      "Status: install ok installed\n"
      "Priority: optional\n"
      "Maintainer: Foo Team <foo@example.org>\n"
      "Architecture: amd64\n"
      "Version: 1.2-3\n"
      "Depends: libc6 (>= 2.34), libbar2 (>= 1.0) | libbaz, zlib1g\n"
      "Pre-Depends: dpkg (>= 1.19)\n"
      "Conffiles:\n"
      " /etc/foo.conf 0123456789abcdef0123456789abcdef\n"
      " /etc/foo.d/old.conf 00112233445566778899aabbccddeeff obsolete\n"
      "Description: the foo library\n"
      " Longer text that is not read.\n"
      " .\n"
      "Homepage: https://example.org\n");
  // The text has no closing empty line, so this record is delivered by the end of the input.
  ASSERT_EQ(records.size(), 1u);
  const PackageRecord& foo = records[0];
  EXPECT_EQ(foo.name, "libfoo1");
  EXPECT_EQ(foo.version, "1.2-3");
  EXPECT_EQ(foo.architecture, "amd64");
  EXPECT_EQ(foo.maintainer, "Foo Team <foo@example.org>");
  // Only the text on the field's own line counts; the indented lines below it are dropped.
  EXPECT_EQ(foo.description, "the foo library");
  // The paragraph names no size, and the member then stays empty instead of becoming "0".
  EXPECT_EQ(foo.size, "");
  // The list is cut at commas only, so alternatives joined by "|" stay one item. Pre-Depends is
  // not merged in: its dpkg entry is missing here.
  EXPECT_EQ(foo.dependencies, (Strings{"libc6 (>= 2.34)", "libbar2 (>= 1.0) | libbaz", "zlib1g"}));
  // These lines are kept raw, with the leading space, the digest and the trailing word "obsolete".
  EXPECT_EQ(foo.configFiles, (Strings{" /etc/foo.conf 0123456789abcdef0123456789abcdef",
                                      " /etc/foo.d/old.conf 00112233445566778899aabbccddeeff obsolete"}));
}

// The reader's edge cases, each a status text and the names (and, where it matters, the
// dependencies or configuration files) of the records it gives.
TEST(DpkgStatus, EdgeCases) {
  // The two maps are keyed by record name and hold only what a case is about: a name missing from
  // a map is not checked, while a name with an empty list must have an empty member.
  struct Case {
    const char* what;
    std::string text;
    Strings names;
    std::map<std::string, Strings> configFiles = {};
    std::map<std::string, Strings> dependencies = {};
  };
  // An empty line delivers a record even without a name, whereas the end of input drops a nameless
  // one. For the nine-character rule, "Package:" has 8 characters and is skipped, so the empty
  // line after it gives a record named ""; "Package:xy" has 10, and its value starts at index 9,
  // which gives "y".
  const Case cases[] = {
      {"the last paragraph needs no empty line", "Package: a\n\nPackage: b", {"a", "b"}},
      {"a nameless paragraph at the end is dropped", "Package: a\n\nVersion: 1\n", {"a"}},
      {"an empty line completes whatever it holds", "Package: a\n\n\n", {"a", ""}},
      {"Conffiles followed by the empty line closes the record",
       "Package: a\nConffiles:\n\nPackage: b\nConffiles:\n /etc/b x\nVersion: 2\n",
       {"a", "b"},
       {{"a", {}}, {"b", {" /etc/b x"}}}},
      {"Conffiles as the last line ends the reader", "Package: a\nConffiles:", {"a"}, {{"a", {}}}},
      {"Conffiles with an inline value is split", "Package: a\nConffiles: x, y\n", {"a"}, {{"a", {"x", "y"}}}},
      {"two constrained dependencies",
       "Package: a\nDepends: b (>= 1), c (<< 2)\n",
       {"a"},
       {},
       {{"a", {"b (>= 1)", "c (<< 2)"}}}},
      {"a trailing comma leaves an empty item", "Package: a\nDepends: b,\n", {"a"}, {}, {{"a", {"b", ""}}}},
      {"the same name twice (two architectures)",
       "Package: a\nArchitecture: amd64\n\nPackage: a\nArchitecture: i386\n",
       {"a", "a"}},
      {"removed, configuration kept: not listed",
       "Package: a\nStatus: deinstall ok config-files\n\nPackage: b\n",
       {"b"}},
      {"not installed: not listed", "Package: a\nStatus: purge ok not-installed\n", {}},
      {"half-installed and unpacked stay listed",
       "Package: a\nStatus: install reinstreq half-installed\n\n"
       "Package: b\nStatus: install ok unpacked\n",
       {"a", "b"}},
      {"a status without its third word stays listed", "Package: a\nStatus: install ok\n", {"a"}},
      {"lines under nine characters are ignored", "Package:\n\nPackage:xy\n", {"", "y"}},
      {"CR line ends stay in the values", "Package: a\r\n", {"a\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto records = dpkg(c.text);
    EXPECT_EQ(names(records), c.names);
    for (const PackageRecord& record : records) {
      if (auto it = c.configFiles.find(record.name); it != c.configFiles.end()) {
        EXPECT_EQ(record.configFiles, it->second);
      }
      if (auto it = c.dependencies.find(record.name); it != c.dependencies.end()) {
        EXPECT_EQ(record.dependencies, it->second);
      }
    }
  }
}

// A package is delivered only once its description has been reached, and the description runs
// until the next Name line or the end of the list. Four packages go in and three come out.
TEST(RpmInfo, EdgeCases) {
  const auto records = rpm({
      "Name        : bash",
      "Version     : 5.1.8",
      "Release     : 6.el9",
      "Architecture: x86_64",
      "Size        : 7738634",
      "Description :",
      "    The GNU Bourne Again shell (Bash) is a shell",
      "  compatible with sh.  ",
      "Name        : nodesc",
      "Version     : 1",
      "Name        : lettered",
      "Version     : 2",
      "Size        : 12k",
      "Description : inline start",
      "next line",
      "Name        : emptysize",
      "Size        :",
      "Description :",
  });
  // Fatal on a mismatch, because the checks below index three records.
  ASSERT_EQ(names(records), (Strings{"bash", "lettered", "emptysize"}));
  // The release, "6.el9", is not joined to the version.
  EXPECT_EQ(records[0].version, "5.1.8");
  EXPECT_EQ(records[0].architecture, "x86_64");
  // A size made of digits gets the unit appended; "12k" below is passed on as it stands, and an
  // empty size gets no unit.
  EXPECT_EQ(records[0].size, "7738634 Bytes");
  // Each line is trimmed and joined with one space; the empty text after "Description :" adds no
  // space in front.
  EXPECT_EQ(records[0].description, "The GNU Bourne Again shell (Bash) is a shell compatible with sh.");
  // The package without a description never completed: the next one overwrote its fields.
  EXPECT_EQ(records[1].version, "2");
  EXPECT_EQ(records[1].size, "12k");
  EXPECT_EQ(records[1].description, "inline start next line");
  EXPECT_EQ(records[2].size, "");
  EXPECT_EQ(records[2].description, "");
  EXPECT_TRUE(records[0].dependencies.empty());
  EXPECT_TRUE(records[0].maintainer.empty());
  EXPECT_TRUE(rpm({}).empty());
  // The end of the list does not complete a package that lacks a description.
  EXPECT_TRUE(rpm({"Name : orphan", "Version : 1"}).empty());
}

// The machine's own status file, read only: the records are the packages dpkg-query lists
// as present (state letter neither "n" nor "c"), and their dependencies and configuration files
// are those of the status file's paragraphs.
TEST(DpkgStatus, MachineDatabaseEqualsDpkgQuery) {
  std::ifstream status("/var/lib/dpkg/status", std::ios::binary);
  if (!status) GTEST_SKIP() << "no dpkg database on this machine";
  std::vector<PackageRecord> records;
  readDpkgStatus(status, [&](PackageRecord&& record) { records.push_back(std::move(record)); });

  const std::string listed =
      commandOutput("dpkg-query -W -f '${Package}\\t${Version}\\t${Architecture}\\t${db:Status-Abbrev}\\n'");
  // A multiset makes the comparison independent of order while still counting repeated entries.
  std::multiset<std::string> expected;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) {
    // The state is the last column, so cutting at the last tab leaves name, version and
    // architecture in the same tabbed form as the strings built from the records.
    const size_t last = line.rfind('\t');
    ASSERT_NE(last, std::string::npos) << line;
    const std::string abbrev = line.substr(last + 1);
    ASSERT_GE(abbrev.size(), 2u) << line;
    // The second letter is the package's present state: "ii" is kept, "rc" is skipped.
    if (abbrev[1] == 'n' || abbrev[1] == 'c') continue;
    expected.insert(line.substr(0, last));
  }
  std::multiset<std::string> got;
  for (const PackageRecord& record : records)
    got.insert(record.name + "\t" + record.version + "\t" + record.architecture);
  // Without this, a query that printed nothing would match a reader that returned nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(got, expected);

  // Depends and Conffiles against the file itself, by a reading of our own here: the
  // Depends line cut at ", ", and the indented lines under "Conffiles:".
  std::ifstream again("/var/lib/dpkg/status", std::ios::binary);
  // The architecture is part of the key because one package can be present for two of them, each
  // with its own lists.
  std::map<std::string, std::pair<Strings, Strings>> fromFile;  // name:arch -> deps, conffiles
  std::string name, arch, line;
  Strings deps, conffiles;
  bool inConffiles = false;
  // Stores the finished paragraph and clears the collected values for the next one. Paragraphs of
  // removed packages are stored too, which is harmless: the map is only searched for names the
  // reader returned.
  auto flush = [&] {
    if (!name.empty()) fromFile[name + ":" + arch] = {deps, conffiles};
    name.clear(), arch.clear(), deps.clear(), conffiles.clear();
  };
  while (std::getline(again, line)) {
    if (line.empty()) {
      flush();
      inConffiles = false;
      continue;
    }
    if (inConffiles && line[0] == ' ') {
      conffiles.push_back(line);
      continue;
    }
    // Any line that is not part of the block resets the flag, so indented lines of a description
    // are not taken for configuration files.
    inConffiles = line == "Conffiles:";
    // Matching at position 0 keeps "Pre-Depends: " from passing as "Depends: ". The offsets 9 and
    // 14 are the prefix lengths with their space.
    if (line.rfind("Package: ", 0) == 0)
      name = line.substr(9);
    else if (line.rfind("Architecture: ", 0) == 0)
      arch = line.substr(14);
    else if (line.rfind("Depends: ", 0) == 0) {
      std::string rest = line.substr(9);
      // For "a, b | c, d" the loop pushes "a" and "b | c"; the rest, "d", has no separator left
      // and is pushed after it.
      for (size_t at; (at = rest.find(", ")) != std::string::npos; rest.erase(0, at + 2))
        deps.push_back(rest.substr(0, at));
      deps.push_back(rest);
    }
  }
  // The last paragraph may end with the file instead of an empty line.
  flush();
  size_t withDepends = 0, withConffiles = 0;
  for (const PackageRecord& record : records) {
    const auto it = fromFile.find(record.name + ":" + record.architecture);
    ASSERT_NE(it, fromFile.end()) << record.name;
    EXPECT_EQ(record.dependencies, it->second.first) << record.name;
    EXPECT_EQ(record.configFiles, it->second.second) << record.name;
    withDepends += !record.dependencies.empty();
    withConffiles += !record.configFiles.empty();
  }
  // Shows that the comparisons above met real lists and did not just match empty with empty.
  EXPECT_GT(withDepends, 0u);
  EXPECT_GT(withConffiles, 0u);
}

}  // namespace
