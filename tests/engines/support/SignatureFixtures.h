#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scanner/DetectionList.h"
#include "scanner/DetectionRecord.h"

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
void addPattern(NameCache& names, BinarySignatureMatcher& matcher, const std::string& pattern,
                const std::string& name, const std::string& tag = "");

}  // namespace SignatureFixtures
