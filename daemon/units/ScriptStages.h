#pragma once

#include "scanner/core/ScanStageTable.h"

// The scan stages of the script unit, the script-heuristics unit and the script-content
// heuristics, for the stage table.
namespace ScriptStages {

DetectionList scriptFile(const FileStageInput& input, bool& completed);
DetectionList scriptHeuristicsFile(const FileStageInput& input, bool& completed);
void scriptBuffer(const BufferStageInput& input, DetectionList& list, bool& completed);
void scriptHeuristicsBuffer(const BufferStageInput& input, DetectionList& list, bool& completed);

}  // namespace ScriptStages
