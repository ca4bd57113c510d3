#pragma once

#include "scanner/core/ScanStageTable.h"

// The scanner's PDF stage: the generation's PDF unit, with its script unit for script streams.
DetectionList pdfStage(const FileStageInput& input, bool& completed);
