#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scanner/core/DetectionList.h"
#include "scanner/core/DetectionRecord.h"
#include "signatures/SignatureBundle.h"

class BinarySignatureMatcher;
class HashSignatureDatabase;
class NameCache;

// Shared set-up of the signature unit tests: names and signatures added to a unit, and the hit
// names read back as narrow text.
namespace SignatureFixtures {

using Names = std::vector<std::string>;

// Each character of the record's name cut to one byte.
std::string narrow(const DetectionRecord& record);
Names namesOf(const DetectionList& list);

// Upper-case hex of the bytes, as pattern text.
std::string hexOf(const std::string& bytes);
// Upper-case hex of each wide character as four little-endian bytes.
std::string hexOfWide(const std::wstring& text);

// Adds name (with tag) to the cache and the MD5 of content under its id; a failed add fails
// the test.
void addHash(NameCache& names, HashSignatureDatabase& hashes, const std::string& content, const std::string& name,
             const std::string& tag = "");
// Adds name (with tag) to the cache and pattern at any location under its id.
void addPattern(NameCache& names, BinarySignatureMatcher& matcher, const std::string& pattern, const std::string& name,
                const std::string& tag = "");

// Writes a bundle at path holding the named text entries and opens it into bundle for reading.
void writeBundle(SignatureBundle& bundle, const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& entries);

// Opens the named entry of bundle, hands it to fill and closes it; a missing entry fails the test.
template <class Fill>
void withEntry(SignatureBundle& bundle, const std::string& name, Fill fill) {
  BundleEntryStream* stream = bundle.openEntry(name);
  ASSERT_NE(stream, nullptr) << name;
  fill(*stream);
  bundle.closeEntry(stream);
}

}  // namespace SignatureFixtures
