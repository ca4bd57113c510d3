/*
 * Compiles text lines into a byte-pattern matcher and turns its matches on a buffer into named
 * hits. setPath comes first, because the matcher's files and the side list both take their place
 * from it. loadFromBundle fills the side list and the matcher but neither creates nor saves the
 * matcher; load can later replay the same lines. The ids given to the matcher come from the name
 * cache, so scans need a cache that still holds them.
 */
#include "units/BufferSignatureDatabase.h"

#include "units/SignatureHitNames.h"
#include "units/UnitParts.h"
#include "scanner/files/TextHelpers.h"
#include "signatures/NameCache.h"

BufferSignatureDatabase::BufferSignatureDatabase(int32_t key)
    : matcher(std::make_unique<BinarySignatureMatcher>("")), scrambleKey(key) {}

BufferSignatureDatabase::~BufferSignatureDatabase() = default;

void BufferSignatureDatabase::setPath(const std::string& unitPath) {
  matcher->setPath(unitPath);
  sideListPath = unitPath + ".dat";
}

bool BufferSignatureDatabase::exists() {
  if (sideListPath.empty() || !UnitParts::opensForReading(sideListPath)) return false;
  return matcher->exists() != 0;
}

bool BufferSignatureDatabase::create() { return matcher->create() != 0; }

void BufferSignatureDatabase::save() { UnitParts::saveMatcher(*matcher); }

// A line of another shape returns true with isSignature false, so it is skipped rather than
// counted as rejected. "Abc:outlook,L,P" gives the name Abc with an empty tag, location L and
// pattern P.
bool BufferSignatureDatabase::addSignatureLine(const std::string& line, NameCache& names, bool& isSignature) {
  isSignature = false;
  const std::vector<std::string> halves = splitAtChar(line, ':');
  if (halves.size() != 2) return true;
  const std::vector<std::string> fields = splitAtChar(halves[1], ',');
  if (fields.size() != 3) return true;
  isSignature = true;
  const std::string tag = fields[0] == "outlook" ? std::string() : fields[0];
  std::string key = halves[0];
  // The name goes in first because the matcher needs its id; a pattern rejected afterwards leaves
  // the name in the cache.
  const uint32_t id = names.addName(key, tag);
  std::string location = fields[1];
  std::string pattern = fields[2];
  return matcher->addSignature(static_cast<int32_t>(id), location, pattern, true) != 0;
}

void BufferSignatureDatabase::loadFromBundle(SignatureBundle& bundle, BundleEntryStream& stream, NameCache& names) {
  const std::vector<std::string> lines = UnitParts::readBundleLines(bundle, stream);
  UnitParts::writeScrambledLines(sideListPath, lines, keyByte());
  for (const std::string& line : lines) {
    bool isSignature = false;
    addSignatureLine(line, names, isSignature);
  }
}

bool BufferSignatureDatabase::load(NameCache& names) {
  // This path adds no names, so the ids in the matcher's files must already be known to the cache.
  if (matcher->exists()) return matcher->load() != 0;
  std::vector<std::string> lines;
  UnitParts::readScrambledLines(sideListPath, keyByte(), lines);
  // The matcher compiles into its record file and builds its automata when saved, so the
  // rebuilt matcher gets fresh files; without them it could not match at all.
  matcher->create();
  bool ok = true;
  for (const std::string& line : lines) {
    bool isSignature = false;
    // One rejected signature makes the result false, but the remaining lines are still compiled
    // and saved.
    if (!addSignatureLine(line, names, isSignature) && isSignature) ok = false;
  }
  UnitParts::saveMatcher(*matcher);
  return ok;
}

std::vector<BufferHit> BufferSignatureDatabase::scanBuffer(const uint8_t* buffer, uint64_t length, NameCache& names,
                                                           const MalwareFlagTable& flags, int32_t suppress) const {
  static const int32_t neverStop = 0;
  return SignatureHitNames::bufferHits(matcher->match(buffer, length, nullptr, &neverStop, suppress != 0), names,
                                       flags);
}
