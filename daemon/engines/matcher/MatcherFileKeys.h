#pragma once

#include <cstdint>

// Scrambling keys of the matcher's two files; writer and reader must agree, nothing else
// depends on the values.
namespace MatcherFileKeys {
constexpr uint32_t kVersion = 4;
constexpr uint8_t kIndexKey = 0xA7;                 // every index-file byte from offset 8 on
constexpr uint32_t kRecordLengthKey = 0x3C9D51E6u;  // a record's length word
constexpr uint8_t kRecordKey[8] = {0x6B, 0x21, 0xD4, 0x8F, 0x17, 0xE2, 0x59, 0xB3};
}  // namespace MatcherFileKeys
