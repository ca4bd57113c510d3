#pragma once

#include <cstdint>

class DetectionList;

// Known abuse patterns in the text of a script or command line (download-and-run shells,
// encoded payloads, shortcut droppers, process creation through the management interface,
// keyboard hooks, drive encryption). Holds no state and reads no signature data.
namespace ScriptContentHeuristics {

// Option bit that switches the drive-encryption check on.
constexpr int32_t kDriveEncryptionCheck = 0x1;

// Reads at most length bytes of text, and nothing from its first NUL on. The first check that
// holds appends its one record to list; none holding appends nothing.
void check(const char* text, uint64_t length, DetectionList& list, int32_t options);

}  // namespace ScriptContentHeuristics
