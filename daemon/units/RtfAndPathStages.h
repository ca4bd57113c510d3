#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scanner/core/ScanStageTable.h"

// The scanner's entries for the RTF unit, the path-name unit, the buffer and path units and the
// signature configuration; registerEngineStages puts them into the stage table. Each takes its
// unit from the database and finds nothing when the unit is absent.
namespace RtfAndPathStages {

DetectionList rtf(const FileStageInput& input, bool& completed);
DetectionList pathNames(const FileStageInput& input, bool& completed);

// The e-mail body black list ("_gts") when bodyList is set, else the e-mail black list ("_tbi").
std::vector<BufferHit> signatureBuffer(SignatureDatabase& database, const uint8_t* buffer, size_t length,
                                       bool bodyList);
std::vector<BufferHit> registryBuffer(SignatureDatabase& database, const uint8_t* buffer, size_t length,
                                      const std::atomic<int32_t>& stop);
std::vector<BufferHit> wmicBuffer(SignatureDatabase& database, const uint8_t* buffer, size_t length);
std::vector<UnitPath> registryPaths(SignatureDatabase& database);
std::vector<UnitPath> wmicPaths(SignatureDatabase& database);
uint32_t applicationControlCategoryVersion(SignatureDatabase& database);

}  // namespace RtfAndPathStages
