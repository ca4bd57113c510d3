#pragma once

#include "scanner/core/ScanStageTable.h"

// The Office stage of a file scan: the Office unit's scan of a compound file. Complete unless
// the scan's stop flag was raised.
DetectionList officeStage(const FileStageInput& input, bool& completed);
