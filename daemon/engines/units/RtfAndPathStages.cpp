/*
 * Connects the scan stages to the signature units held by the SignatureDatabase. A stage borrows
 * its unit as a raw pointer and returns an empty list when the unit, or the name cache a scan
 * needs, is absent. Otherwise the unit does the scanning, with the shared name cache and, outside
 * the RTF stage, the malware flags. Hits come back unchanged.
 */
#include "engines/units/RtfAndPathStages.h"

#include "engines/units/BufferSignatureDatabase.h"
#include "engines/units/FnsDatabase.h"
#include "engines/units/RegistryPathDatabase.h"
#include "engines/units/RtfDatabase.h"
#include "engines/units/WmicPathDatabase.h"
#include "scanner/FileScanRequest.h"
#include "scanner/SignatureDatabase.h"
#include "signatures/NameCache.h"
#include "signatures/SignatureConfig.h"

namespace RtfAndPathStages {

namespace {

// The buffer scans pass no suppress flag.
constexpr int32_t kNoSuppress = 0;

// A generation without a flag table gives every hit flag 0.
const MalwareFlagTable& flagsOf(const SignatureDatabase& database) {
  // Static because a reference to it is returned and must stay valid after the call.
  static const MalwareFlagTable kNoFlags;
  return database.malwareFlags ? *database.malwareFlags : kNoFlags;
}

}  // namespace

// Without a unit or name cache, completed keeps the value the caller gave it; only a scan that ran
// overwrites it.
DetectionList rtf(const FileStageInput& input, bool& completed) {
  RtfDatabase* unit = input.database.rtfUnit.get();
  NameCache* names = input.database.nameCache.get();
  if (!unit || !names) return {};
  int32_t skipped = 0;
  // Only the low eight bits of the request flags reach the unit: 0x1FF would arrive as 0xFF.
  DetectionList hits = unit->scan(input.descriptor, *names, input.path, input.options,
                                  static_cast<uint8_t>(input.request.flags), &skipped, &input.stop);
  completed = skipped != 0;
  return hits;
}

DetectionList pathNames(const FileStageInput& input, bool& /*completed*/) {
  FnsDatabase* unit = input.database.pathNameUnit.get();
  NameCache* names = input.database.nameCache.get();
  DetectionList hits;
  if (!unit || !names) return hits;
  unit->scan(input.path, hits, *names, flagsOf(input.database), &input.result);
  return hits;
}

std::vector<BufferHit> signatureBuffer(SignatureDatabase& database, const uint8_t* buffer, size_t length,
                                       bool bodyList) {
  // Both lists are units of one type, so the null check below covers whichever was chosen.
  BufferSignatureDatabase* unit =
      bodyList ? database.mailBodyBlackListUnit.get() : database.mailBlackListUnit.get();
  if (!unit || !database.nameCache) return {};
  return unit->scanBuffer(buffer, length, *database.nameCache.get(), flagsOf(database), kNoSuppress);
}

// Of the three buffer scans, this one alone takes a stop flag and hands it to its unit.
std::vector<BufferHit> registryBuffer(SignatureDatabase& database, const uint8_t* buffer, size_t length,
                                      const std::atomic<int32_t>& stop) {
  RegistryPathDatabase* unit = database.registryPathUnit.get();
  if (!unit || !database.nameCache) return {};
  return unit->scanBuffer(buffer, length, *database.nameCache.get(), flagsOf(database), kNoSuppress, stop);
}

std::vector<BufferHit> wmicBuffer(SignatureDatabase& database, const uint8_t* buffer, size_t length) {
  WmicPathDatabase* unit = database.wmicUnit.get();
  if (!unit || !database.nameCache) return {};
  return unit->scanBuffer(buffer, length, *database.nameCache.get(), flagsOf(database), kNoSuppress);
}

// Only the unit is needed here: a missing name cache does not empty the list.
std::vector<UnitPath> registryPaths(SignatureDatabase& database) {
  RegistryPathDatabase* unit = database.registryPathUnit.get();
  return unit ? unit->paths() : std::vector<UnitPath>();
}

std::vector<UnitPath> wmicPaths(SignatureDatabase& database) {
  WmicPathDatabase* unit = database.wmicUnit.get();
  return unit ? unit->paths() : std::vector<UnitPath>();
}

uint32_t applicationControlCategoryVersion(SignatureDatabase& database) {
  const SignatureConfig* config = database.signatureConfig.get();
  return config ? config->applicationControlCategoryVersion() : 0;
}

}  // namespace RtfAndPathStages
