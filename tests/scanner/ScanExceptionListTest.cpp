/*
 * Checks which paths, detection names and file contents a ScanExceptionList lets through. A JSON
 * document goes in through load, and the isPathExcepted, isNameExcepted, isBufferExcepted and
 * isFileExcepted queries answer for on-demand or on-access scans. The helpers compute checksums
 * and digests independently of the list, in the text form that the rules use. Content rules feed
 * separate sets of sizes, checksums and digests, so a match may draw its values from several
 * rules. A further load replaces the former rules and changes the fingerprint with them.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "foundation/Md5Digest.h"
#include "foundation/Sha1Digest.h"
#include "scanner/rules/ScanExceptionList.h"
#include "scanner/support/ScannerTestSupport.h"

namespace {

// Gives the 16 digest bytes themselves, not hex text, because that is the form fingerprint()
// returns.
std::string md5Raw(const std::string& text) {
  uint8_t d[16];
  md5Digest(d, text.data(), static_cast<int32_t>(text.size()));
  return std::string(reinterpret_cast<char*>(d), 16);
}

// Lower-case hex matters: the list compares digest text as it stands, so the same digest in
// capitals does not match.
std::string sha1Hex(const std::vector<uint8_t>& bytes) {
  uint8_t d[20];
  sha1Digest(d, bytes.data(), static_cast<int32_t>(bytes.size()));
  return hexLower(d, 20);
}

std::string sha512Hex(const std::vector<uint8_t>& bytes) {
  uint8_t d[64];
  unsigned int n = 0;
  // One-shot digest; n receives the length, which for SHA-512 is the 64 bytes that d holds.
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha512(), nullptr);
  return hexLower(d, 64);
}

// The checksum covers at most the first 8192 bytes, so two files that differ only after that share
// it. It is held in 64 bits so that values with the top bit set stay positive in the JSON.
int64_t crcOf(const std::vector<uint8_t>& bytes) {
  const size_t n = bytes.size() < 8192 ? bytes.size() : 8192;
  return static_cast<int64_t>(crc32(0L, bytes.data(), static_cast<uInt>(n)));
}

// Builds a content rule that describes the given bytes completely. The apply value works as bits:
// 1 for on-demand scans, 2 for on-access scans, 3 for both, and 0 for neither.
nlohmann::json hashRule(const std::vector<uint8_t>& bytes, int apply) {
  return {{"type", 0},
          {"apply", apply},
          {"hash", sha1Hex(bytes)},
          {"sha512", sha512Hex(bytes)},
          {"fileSize", bytes.size()},
          {"crc32", crcOf(bytes)}};
}

// load takes a function that turns one path into a list of paths. This one hands the path back
// unchanged, so the tests see the rule text itself at work.
std::vector<std::wstring> identity(const std::wstring& path) { return {path}; }

std::string document(const nlohmann::json& rules) { return nlohmann::json{{"Exceptions", rules}}.dump(); }

TEST(ScanExceptionListTest, EmptyListExceptsNothing) {
  ScanExceptionList list;
  // The fingerprint of a list without rules is the MD5 of an empty JSON array, not an empty
  // string.
  EXPECT_EQ(list.fingerprint(), md5Raw("[]"));
  FileScanResult result;
  const std::vector<uint8_t> bytes = patternBytes(100, 1);
  for (bool onAccess : {false, true}) {
    EXPECT_FALSE(list.isPathExcepted(L"/", onAccess));
    EXPECT_FALSE(list.isNameExcepted(L"Trojan.Agent", onAccess));
    EXPECT_FALSE(list.isBufferExcepted(bytes.data(), bytes.size(), onAccess, result));
  }
  // Documents without a usable array leave the list empty too.
  for (const char* text : {"not json", "{}", R"({"Exceptions":{}})", R"([1,2])"}) {
    // The same list is loaded each time, so every unusable document has to end in the empty state
    // by itself: text that is no JSON, a missing key, a value that is no array, and a top level
    // that is no object.
    list.load(text, identity);
    EXPECT_EQ(list.fingerprint(), md5Raw("[]")) << text;
  }
}

// A path rule that ends in a slash covers the folder and what lies below it; without the slash it
// covers that one path. Name rules are regular expressions that must match the whole name, apart
// from an optional numeric ending such as .77.
TEST(ScanExceptionListTest, MatchesByPathAndName) {
  ScanExceptionList list;
  list.load(document(nlohmann::json::array({
                {{"type", 1}, {"apply", 1}, {"data", "/opt/app/"}},
                {{"type", 1}, {"apply", 3}, {"data", "/srv/exact"}},
                {{"type", 2}, {"apply", 2}, {"data", "Trojan\\.Agent"}},
                {{"type", 2}, {"apply", 3}, {"data", "Bad[.Regex"}},
                {{"type", 2}, {"apply", 0}, {"data", "Filed\\.Nowhere"}},
                {{"type", 7}, {"apply", 3}, {"data", "/unknown/type/"}},
            })),
            identity);
  struct Case {
    const char* what;
    // The last case is refused for its length alone: the 13 characters of the prefix plus 1011
    // digits make 1024, and a short numeric ending would have matched.
    std::wstring text;
    bool isName;
    bool onAccess;
    bool excepted;
  } cases[] = {
      {"inside a folder rule, on demand", L"/opt/app/bin/x", false, false, true},
      {"inside a folder rule, on access", L"/opt/app/bin/x", false, true, false},
      {"the folder itself", L"/opt/app/", false, false, true},
      {"a sibling folder", L"/opt/application/x", false, false, false},
      {"path rules are case-sensitive", L"/OPT/app/x", false, false, false},
      {"exact file path", L"/srv/exact", false, true, true},
      {"below an exact path", L"/srv/exact/x", false, true, false},
      {"unknown rule types are ignored", L"/unknown/type/x", false, false, false},
      {"name", L"Trojan.Agent", true, true, true},
      {"name with a numeric ending", L"Trojan.Agent.77", true, true, true},
      {"name with another ending", L"Trojan.Agent.x", true, true, false},
      {"name with a prefix", L"XTrojan.Agent", true, true, false},
      {"name in on-demand scans", L"Trojan.Agent", true, false, false},
      {"an expression that does not compile matches nothing", L"Bad[.Regex", true, true, false},
      {"a rule applying nowhere", L"Filed.Nowhere", true, true, false},
      {"a name of 1024 characters", L"Trojan.Agent." + std::wstring(1011, L'1'), true, true, false},
  };
  for (const Case& c : cases) {
    // Rules of one type must not answer for the other, so each case goes to just one of the two
    // queries.
    const bool got = c.isName ? list.isNameExcepted(c.text, c.onAccess) : list.isPathExcepted(c.text, c.onAccess);
    EXPECT_EQ(got, c.excepted) << c.what;
  }
  // An expression that does not compile gives false instead of an exception, so one bad rule
  // cannot stop a scan.
  EXPECT_FALSE(regexFullMatch(L"x", L"("));
  EXPECT_TRUE(regexFullMatch(L"abc", L"a.c"));
}

TEST(ScanExceptionListTest, MatchesByFileSizeChecksumAndHashes) {
  const std::vector<uint8_t> a = patternBytes(9000, 1);  // longer than the 8192-byte CRC window
  const std::vector<uint8_t> b = patternBytes(300, 2);
  std::vector<uint8_t> sameHead = a;  // same size and CRC window, other tail
  // Changes the byte at offset 8999, which lies behind the checksum window of 0 to 8191. Size and
  // CRC stay equal, and the digests alone tell the files apart.
  sameHead.back() ^= 1;

  // A's size and CRC filed by one rule, B's digests by another: the four sets are independent.
  nlohmann::json mixedA = hashRule(a, 1);
  nlohmann::json mixedB = hashRule(b, 1);
  // With this, neither rule carries B's own size of 300 or its checksum, so B must be refused
  // although its digests are listed.
  mixedB["fileSize"] = a.size();
  mixedB["crc32"] = crcOf(a);
  // Size and CRC-32 of A from one rule, A's digests from another: each value is found.
  nlohmann::json sizeAndCrcOfA = hashRule(a, 1);
  sizeAndCrcOfA["hash"] = sha1Hex(b);
  sizeAndCrcOfA["sha512"] = sha512Hex(b);
  nlohmann::json digestsOfA = hashRule(a, 1);
  // Values that are not A's, so this rule can contribute the digests alone; size and checksum have
  // to come from the other rule.
  digestsOfA["fileSize"] = 1;
  digestsOfA["crc32"] = 1;
  nlohmann::json upper = hashRule(b, 2);
  std::string shout = upper["hash"];
  for (char& ch : shout) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Just the SHA-1 text is changed. Size, checksum and SHA-512 still fit B, so the refusal comes
  // from the letter case of this one value.
  upper["hash"] = shout;

  struct Case {
    const char* what;
    nlohmann::json rules;
    // Points at the vectors above, which outlive the table.
    const std::vector<uint8_t>* bytes;
    bool onAccess;
    bool excepted;
  } cases[] = {
      {"all four values", nlohmann::json::array({hashRule(a, 1)}), &a, false, true},
      {"apply 1 is on demand only", nlohmann::json::array({hashRule(a, 1)}), &a, true, false},
      {"apply 2 is on access only", nlohmann::json::array({hashRule(a, 2)}), &a, true, true},
      {"same size and CRC window, other digests", nlohmann::json::array({hashRule(a, 3)}), &sameHead, false, false},
      {"size and CRC of another file", nlohmann::json::array({mixedA, mixedB}), &b, false, false},
      {"values spread over two rules", nlohmann::json::array({sizeAndCrcOfA, digestsOfA}), &a, false, true},
      {"spread values, other scan kind", nlohmann::json::array({sizeAndCrcOfA, digestsOfA}), &a, true, false},
      {"upper-case digest text never matches", nlohmann::json::array({upper}), &b, true, false},
  };
  for (const Case& c : cases) {
    ScanExceptionList list;
    list.load(document(c.rules), identity);
    FileScanResult result;
    // The result object is new for each case, so digests computed for one buffer cannot be taken
    // for those of the next.
    EXPECT_EQ(list.isBufferExcepted(c.bytes->data(), c.bytes->size(), c.onAccess, result), c.excepted) << c.what;
  }

  // The file test goes through the same steps and stores what it computed.
  TempDir dir;
  const std::string path = dir.file("a");
  ASSERT_TRUE(writeBytes(path, a));
  ScanExceptionList list;
  list.load(document(nlohmann::json::array({hashRule(a, 1)})), identity);
  const int fd = ::open(path.c_str(), O_RDONLY);
  FileScanResult fileResult;
  EXPECT_TRUE(list.isFileExcepted(fd, false, fileResult));
  // Same descriptor and same result object, but the rule has apply 1 and so does not count on
  // access.
  EXPECT_FALSE(list.isFileExcepted(fd, true, fileResult));
  ::close(fd);
  EXPECT_EQ(fileResult.fileFacts.size, static_cast<int64_t>(a.size()));
  EXPECT_EQ(hexLower(fileResult.sha1, 20), sha1Hex(a));
  EXPECT_EQ(hexLower(fileResult.sha512, 64), sha512Hex(a));
  // Only the two bits of interest are compared, so further digests in the result would not upset
  // the test.
  EXPECT_EQ(fileResult.hashFlags & (kHashSha1 | kHashSha512), kHashSha1 | kHashSha512);
  FileScanResult noFile;
  // A descriptor that is not open makes the file not excepted, so the doubtful case leads to a
  // scan and not to a skipped file.
  EXPECT_FALSE(list.isFileExcepted(-1, false, noFile));
}

// The fingerprint depends on the rules and not on how often or in which order documents were
// loaded: first, second and first again must give the first value back.
TEST(ScanExceptionListTest, FingerprintFollowsTheDocument) {
  ScanExceptionList list;
  const std::string first = document(nlohmann::json::array({{{"type", 1}, {"apply", 1}, {"data", "/a/"}}}));
  const std::string second = document(nlohmann::json::array({{{"type", 1}, {"apply", 1}, {"data", "/b/"}}}));
  list.load(first, identity);
  const std::string one = list.fingerprint();
  // The hash is taken over the array without its Exceptions wrapper, written without spaces and
  // with the keys in alphabetical order. A change to that text form changes every fingerprint.
  EXPECT_EQ(one, md5Raw(R"([{"apply":1,"data":"/a/","type":1}])"));
  list.load(second, identity);
  EXPECT_NE(list.fingerprint(), one);
  list.load(first, identity);
  EXPECT_EQ(list.fingerprint(), one);
  // A reload replaces everything: the first document's folder is gone.
  list.load(second, identity);
  EXPECT_FALSE(list.isPathExcepted(L"/a/x", false));
  EXPECT_TRUE(list.isPathExcepted(L"/b/x", false));
}

}  // namespace
