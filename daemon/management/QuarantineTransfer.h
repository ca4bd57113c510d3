// Quarantine entries for the management server: a fixed record per entry, each followed by the
// stored copy exactly as it is kept on disk.
#pragma once

#include "management/ManagementPacket.h"

#include <cstddef>
#include <cstdint>

struct QuarantineEntry;

#pragma pack(push, 1)
struct QuarantineWireRecord {
  std::int32_t id;
  std::int32_t filesize;  // exactly this many bytes follow the record
  std::int32_t quarantineDate;
  std::uint16_t filename[256];          // UTF-16LE, zero-filled, the last unit always 0
  std::uint16_t originalLocation[260];  // likewise
  std::uint8_t malwareName[128];        // the low byte of each character, the last always 0
};
#pragma pack(pop)
static_assert(sizeof(QuarantineWireRecord) == 1172);
static_assert(offsetof(QuarantineWireRecord, filename) == 12);
static_assert(offsetof(QuarantineWireRecord, originalLocation) == 524);
static_assert(offsetof(QuarantineWireRecord, malwareName) == 1044);

// The record of one entry with the given file size (0 when the stored copy cannot be opened).
QuarantineWireRecord makeQuarantineWireRecord(const QuarantineEntry& entry, std::int32_t filesize);

// 5018: int32 after-id and int32 count in; a 5019 header whose length is the number of entries,
// then record and stored copy for each.
int handleQuarantineListPacket(SSL* tls, ManagementPacketHeader header);
