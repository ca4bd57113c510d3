#pragma once

#include <cstdint>

#include "scanner/core/ScanStageTable.h"

// The file stages of the PE unit and the PE-heuristics unit, and the application-control PE
// facts reader, as the scanner's stage table takes them.
DetectionList peStage(const FileStageInput& input, bool& completed);
DetectionList peHeuristicsStage(const FileStageInput& input, bool& completed);
bool readPeFacts(const uint8_t* view, uint64_t length, ScanStageTable::PeFacts& facts);
