/*
 * Fills a hash database, a pattern matcher or a bundle for a test, and turns detection records
 * into names it can compare. addHash and addPattern work alike: the name cache gives out an id
 * first, and the signature is then stored under that id. The hex helpers make pattern text from
 * narrow and wide strings.
 */
#include "engines/support/SignatureFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "engines/hashes/HashSignatureDatabase.h"
#include "engines/matcher/BinarySignatureMatcher.h"
#include "foundation/Md5Digest.h"
#include "signatures/NameCache.h"

namespace SignatureFixtures {

std::string narrow(const DetectionRecord& record) {
  std::string out;
  for (const wchar_t c : record.nameView()) out += static_cast<char>(c);
  return out;
}

Names namesOf(const DetectionList& list) {
  Names out;
  for (const DetectionRecord& r : list) out.push_back(narrow(r));
  return out;
}

std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes of 0x80 and above.
  for (const unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

std::string hexOfWide(const std::wstring& text) {
  std::string hex;
  char two[3];
  for (const wchar_t c : text) {
    for (int i = 0; i < 4; ++i) {
      // Lowest byte first: 0x20AC comes out as AC200000.
      std::snprintf(two, sizeof two, "%02X", (static_cast<uint32_t>(c) >> (8 * i)) & 0xFF);
      hex += two;
    }
  }
  return hex;
}

void addHash(NameCache& names, HashSignatureDatabase& hashes, const std::string& content, const std::string& name,
             const std::string& tag) {
  uint8_t md5[16];
  md5Digest(md5, reinterpret_cast<const uint8_t*>(content.data()), static_cast<int32_t>(content.size()));
  // addName gets a copy, so the caller's string can't change.
  std::string added = name;
  const uint32_t id = names.addName(added, tag);
  // A failed ASSERT leaves only this helper; the calling test runs on.
  ASSERT_TRUE(hashes.addHash(static_cast<int32_t>(id), md5, static_cast<uint32_t>(content.size())));
}

void addPattern(NameCache& names, BinarySignatureMatcher& matcher, const std::string& pattern, const std::string& name,
                const std::string& tag) {
  std::string added = name;
  const uint32_t id = names.addName(added, tag);
  std::string location = "*", text = pattern;
  ASSERT_EQ(matcher.addSignature(static_cast<int32_t>(id), location, text, true), 1) << pattern;
}

void writeBundle(SignatureBundle& bundle, const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& entries) {
  SignatureBundle out;
  ASSERT_TRUE(out.create(std::filesystem::path(path).wstring(), 1, 0, 0));
  for (const auto& [name, text] : entries) ASSERT_TRUE(out.addBuffer(text.data(), text.size(), name));
  // The writer is closed before the same path is opened for reading.
  ASSERT_TRUE(out.close());
  ASSERT_TRUE(bundle.open(std::filesystem::path(path).wstring(), true));
}

}  // namespace SignatureFixtures
