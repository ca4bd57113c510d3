/*
 * Connects the scanner's stage table to the units held by a signature database. Each call looks up
 * its unit afresh, and the matching calls also require the name cache before they pass the input
 * on. A missing unit, name cache or configuration is treated as an ordinary case and answered with
 * an empty result or 0. Nothing is kept between calls except one default flag table.
 */
#include "units/RtfAndPathStages.h"

#include "units/BufferSignatureDatabase.h"
#include "units/FnsDatabase.h"
#include "units/RegistryPathDatabase.h"
#include "units/RtfDatabase.h"
#include "units/WmicPathDatabase.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/SignatureDatabase.h"
#include "signatures/NameCache.h"
#include "signatures/SignatureConfig.h"
#include "units/EngineUnits.h"

namespace RtfAndPathStages {

namespace {

// The buffer scans pass no suppress flag.
constexpr int32_t kNoSuppress = 0;

// A generation without a flag table gives every hit flag 0.
const MalwareFlagTable& flagsOf(const SignatureDatabase& database) {
  // Static because the function returns a reference: the fallback table must outlive the call. It
  // is built once, on first use, and is const, so concurrent scans can share it.
  static const MalwareFlagTable kNoFlags;
  return database.malwareFlags ? *database.malwareFlags : kNoFlags;
}

}  // namespace

DetectionList rtf(const FileStageInput& input, bool& completed) {
  RtfDatabase* unit = unitOf<UnitSlot::Rtf>(input.database);
  NameCache* names = namesOf(input.database);
  if (!unit || !names) return {};
  int32_t skipped = 0;
  DetectionList hits = unit->scan(input.descriptor, *names, input.path, input.options,
                                  static_cast<uint8_t>(input.request.flags), &skipped, &input.stop);
  completed = skipped != 0;
  return hits;
}

// Matches input.path, not the file's content; the descriptor is not used. The unit appends to hits
// and also receives the address of the request's result. completed is never written, so the
// caller's value stands.
DetectionList pathNames(const FileStageInput& input, bool& /*completed*/) {
  FnsDatabase* unit = unitOf<UnitSlot::PathNames>(input.database);
  NameCache* names = namesOf(input.database);
  DetectionList hits;
  if (!unit || !names) return hits;
  unit->scan(input.path, hits, *names, flagsOf(input.database), &input.result);
  return hits;
}

std::vector<BufferHit> signatureBuffer(SignatureDatabase& database, const uint8_t* buffer, size_t length,
                                       bool bodyList) {
  // Both slots hold the same unit class, so only the slot differs and the scan below serves either
  // list.
  BufferSignatureDatabase* unit =
      bodyList ? unitOf<UnitSlot::MailBodyBlackList>(database) : unitOf<UnitSlot::MailBlackList>(database);
  // The name cache is tested here because the next line dereferences it; the flag table needs no
  // such test, since flagsOf supplies a fallback.
  if (!unit || !database.nameCache) return {};
  return unit->scanBuffer(buffer, length, *namesOf(database), flagsOf(database), kNoSuppress);
}

std::vector<BufferHit> registryBuffer(SignatureDatabase& database, const uint8_t* buffer, size_t length,
                                      const std::atomic<int32_t>& stop) {
  RegistryPathDatabase* unit = unitOf<UnitSlot::RegistryPath>(database);
  if (!unit || !database.nameCache) return {};
  // Unlike the other two buffer scans, this one takes the caller's stop flag and can end early.
  return unit->scanBuffer(buffer, length, *namesOf(database), flagsOf(database), kNoSuppress, stop);
}

std::vector<BufferHit> wmicBuffer(SignatureDatabase& database, const uint8_t* buffer, size_t length) {
  WmicPathDatabase* unit = unitOf<UnitSlot::Wmic>(database);
  if (!unit || !database.nameCache) return {};
  return unit->scanBuffer(buffer, length, *namesOf(database), flagsOf(database), kNoSuppress);
}

std::vector<UnitPath> registryPaths(SignatureDatabase& database) {
  RegistryPathDatabase* unit = unitOf<UnitSlot::RegistryPath>(database);
  return unit ? unit->paths() : std::vector<UnitPath>();
}

std::vector<UnitPath> wmicPaths(SignatureDatabase& database) {
  WmicPathDatabase* unit = unitOf<UnitSlot::Wmic>(database);
  return unit ? unit->paths() : std::vector<UnitPath>();
}

uint32_t applicationControlCategoryVersion(SignatureDatabase& database) {
  const SignatureConfig* config = configOf(database);
  // 0 also stands for a missing configuration, so a caller cannot tell that case from a stored
  // version of 0.
  return config ? config->applicationControlCategoryVersion() : 0;
}

}  // namespace RtfAndPathStages
