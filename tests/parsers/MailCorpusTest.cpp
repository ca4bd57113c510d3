// The mail messages of Python's own email test suite, converted to CR LF line ends, walked by the
// MIME parser and by Python's email package side by side: every part whose data the parser hands
// out must be a part Python finds, in the same order and with the same bytes (decoded bytes for
// attachments), and every part Python finds that the parser misses is a known difference listed
// below with its reason.
#include "common/BoundedCommand.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "parsers/MimeMessageParser.h"

namespace {

const char kCorpus[] = "/usr/lib/python3.11/test/test_email/data";

struct Difference {
  bool begins;
  int missed;     // parts with data that Python finds and the parser does not hand out
  int unmatched;  // parts with data that the parser hands out and Python has not
  const char* why;
};

// The parser's known differences from a full mail reader, by message.
const std::map<std::string, Difference> kDifferences = {
    {"msg_02.txt", {true, 8, 0, "\"Content-type\" with a lower-case t is not a header name"}},
    {"msg_05.txt", {true, 2, 0, "a part without headers: its blank line opens no data, the rest reads as headers"}},
    {"msg_06.txt", {false, 1, 0, "an embedded message without a boundary of its own is not split"}},
    {"msg_07.txt", {true, 1, 0, "\"content-disposition\" in lower case is not a header name"}},
    {"msg_11.txt", {false, 1, 0, "an embedded message without a boundary of its own is not split"}},
    {"msg_13.txt", {true, 1, 0, "\"content-disposition\" in lower case is not a header name"}},
    {"msg_15.txt", {true, 3, 0, "\"Content-type\" with a lower-case t is not a header name"}},
    {"msg_16.txt", {true, 2, 0, "\"Content-type\" with a lower-case t is not a header name"}},
    {"msg_17.txt", {true, 0, 0, "begins on a declared boundary that never shows up; no parts either way"}},
    {"msg_28.txt",
     {true, 2, 1, "unquoted boundary: its first line is an ordinary word; an embedded message is one part"}},
    {"msg_30.txt", {true, 1, 0, "unquoted boundary: its first line is an ordinary word; parts without headers"}},
    {"msg_31.txt", {true, 0, 0, "begins on a declared boundary that never shows up; no parts either way"}},
    {"msg_33.txt", {false, 2, 0, "\"boundary*=\" is not a boundary parameter"}},
    {"msg_34.txt", {true, 2, 0, "unquoted boundary: its first line is an ordinary word; a part without headers"}},
    {"msg_36.txt", {false, 2, 0, "\"Boundary\" with a capital B is not the boundary parameter"}},
    {"msg_37.txt", {true, 3, 0, "unquoted boundary: its first line is an ordinary word; parts without headers"}},
    {"msg_38.txt", {true, 4, 0, "\"Content-ID\" ends a part's header block, so its data is skipped"}},
    {"msg_39.txt", {true, 3, 0, "\"Content-ID\" ends a part's header block, so its data is skipped"}},
    {"msg_40.txt", {true, 0, 1, "a boundary declared on a text/html message still splits it"}},
    {"msg_42.txt", {true, 1, 0, "a part without headers: its blank line opens no data"}},
    {"msg_43.txt", {true, 1, 0, "a description of several words ends the header block"}},
    {"msg_45.txt", {true, 2, 0, "an unknown header, or a description of several words, ends the header block"}},
    {"msg_46.txt", {false, 1, 0, "an embedded message without a boundary of its own is not split"}},
};

struct PartView {
  std::string type;  // lower-case type/subtype
  bool decoded;      // an attachment in base64 or quoted-printable: bytes compared exactly
  std::string data;
};

bool isBlankByte(char c) { return static_cast<signed char>(c) <= 0x20; }

// Text parts are compared without their line-end style and without the blanks the parser skips
// at the start of part data.
std::string comparable(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  const auto first = std::find_if_not(out.begin(), out.end(), isBlankByte);
  return std::string(first, out.end());
}

std::string toCrlf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool decodedAttachment(const std::string& disposition, const std::string& encoding) {
  return disposition == "attachment" && (encoding == "base64" || encoding == "quoted-printable");
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

// Python's parts with data, by file name.
std::map<std::string, std::vector<PartView>> pythonParts(const std::vector<std::string>& paths,
                                                         std::map<std::string, int>& counts) {
  std::string command = std::string("python3 ") + VEXO_SOURCE_DIR + "/tests/parsers/support/mail_parts.py";
  for (const std::string& path : paths) command += " " + path;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(boundedCommand(command).c_str(), "r"), ::pclose);
  EXPECT_TRUE(pipe);
  std::string output;
  char buffer[65536];
  while (pipe && !std::feof(pipe.get())) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get());
    output.append(buffer, got);
    if (got == 0) break;
  }
  std::map<std::string, std::vector<PartView>> parts;
  std::stringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> head = splitTabs(line);
    if (head.size() != 2) {
      ADD_FAILURE() << "unexpected line from the helper: " << line;
      break;
    }
    const std::string name = std::filesystem::path(head[0]).filename();
    const int count = std::stoi(head[1]);
    counts[name] = count;
    auto& list = parts[name];
    for (int i = 0; i < count && std::getline(lines, line); ++i) {
      const std::vector<std::string> f = splitTabs(line);
      if (f.size() != 4) {
        ADD_FAILURE() << name << ": unexpected part line " << line;
        continue;
      }
      const bool decoded = decodedAttachment(f[1], f[2]);
      std::string data = fromHex(f[3]);
      if (data.empty()) continue;
      // Python leaves out the line end in front of the boundary line; the parser keeps it.
      list.push_back({f[0], decoded, decoded ? data : comparable(data + "\n")});
    }
  }
  return parts;
}

TEST(MailCorpus, PartsMatchPythonsEmailPackage) {
  ASSERT_TRUE(std::filesystem::is_directory(kCorpus)) << "install libpython3.11-testsuite (tools/setup.sh --tests)";
  TempDir dir;
  std::vector<std::string> originals, converted;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    const std::string name = entry.path().filename();
    if (name.rfind("msg_", 0) == 0 && entry.path().extension() == ".txt") originals.push_back(entry.path());
  }
  std::sort(originals.begin(), originals.end());
  ASSERT_EQ(originals.size(), 47u);
  for (const std::string& original : originals) {
    std::ifstream in(original, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    converted.push_back(dir.write(std::filesystem::path(original).filename(), toCrlf(text.str())));
  }

  std::map<std::string, int> counts;
  const auto python = pythonParts(converted, counts);
  ASSERT_EQ(python.size(), converted.size());

  int totalMatched = 0;
  for (const std::string& path : converted) {
    const std::string name = std::filesystem::path(path).filename();
    const auto known = kDifferences.find(name);
    const Difference expected =
        known != kDifferences.end() ? known->second : Difference{counts.at(name) > 0, 0, 0, "none"};

    MimeMessageParser parser;
    const bool begins = parser.begin(path);
    EXPECT_EQ(begins, expected.begins) << name << " (" << expected.why << ")";
    for (int guard = 0; begins && guard < 1000; ++guard) {
      MimePart part;
      if (parser.extractParts(part) != 1) break;
    }

    // Walk the parser's parts with data along Python's, in order.
    const std::vector<PartView>& theirs = python.at(name);
    std::size_t next = 0;
    int unmatched = 0, matched = 0;
    for (const MimePart& part : parser.parts()) {
      if (part.data.empty()) continue;
      const bool decoded = decodedAttachment(part.contentDisposition, part.contentTransferEncoding);
      const std::string data = decoded ? part.data : comparable(part.data);
      std::size_t at = next;
      while (at < theirs.size() && !(theirs[at].decoded == decoded && theirs[at].data == data)) ++at;
      if (at == theirs.size()) {
        ++unmatched;
        continue;
      }
      if (!part.contentType.empty()) {
        EXPECT_EQ(lower(part.contentType + "/" + part.contentSubtype), theirs[at].type) << name;
      }
      next = at + 1;
      ++matched;
    }
    EXPECT_EQ(unmatched, expected.unmatched) << name << " (" << expected.why << ")";
    EXPECT_EQ(static_cast<int>(theirs.size()) - matched, expected.missed) << name << " (" << expected.why << ")";
    totalMatched += matched;
  }
  // Most parts with data are read alike.
  EXPECT_GE(totalMatched, 24);
}

// Only CR LF CR LF ends a header block, so the same messages with bare LF line ends give no
// part data at all.
TEST(MailCorpus, BareLineFeedMailIsNeverSplit) {
  ASSERT_TRUE(std::filesystem::is_directory(kCorpus));
  int tried = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    const std::string name = entry.path().filename();
    if (name.rfind("msg_", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find('\r') != std::string::npos) continue;
    ++tried;
    MimeMessageParser parser;
    if (!parser.begin(entry.path())) continue;
    for (int guard = 0; guard < 1000; ++guard) {
      MimePart part;
      if (parser.extractParts(part) != 1) break;
    }
    for (const MimePart& part : parser.parts()) EXPECT_EQ(part.data, "") << name;
  }
  EXPECT_GT(tried, 40);
}

}  // namespace
