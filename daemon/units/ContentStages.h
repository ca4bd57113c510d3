#pragma once

#include "scanner/core/ScanStageTable.h"

// The stages of the unknown-content unit (the file with its type tags) and the any-content unit
// (the file without them), for files and for script buffers.
DetectionList unknownContentStage(const FileStageInput& input, bool& completed);
DetectionList anyContentStage(const FileStageInput& input, bool& completed);
void unknownContentBufferStage(const BufferStageInput& input, DetectionList& list, bool& completed);
void anyContentBufferStage(const BufferStageInput& input, DetectionList& list, bool& completed);
