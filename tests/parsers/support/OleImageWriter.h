#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A small writer of compound-file images for the reader's tests: 512-byte sectors, 64-byte
// short sectors, a 4096-byte cutoff, every table in one piece, and directory links exactly as
// the test gives them, so damaged and hostile images are a patch away.
constexpr uint32_t kNoEntry = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;

struct OleEntrySpec {
  std::u16string name;
  uint8_t type = 2;  // 1 storage, 2 stream, 5 root
  uint32_t left = kNoEntry;
  uint32_t right = kNoEntry;
  uint32_t child = kNoEntry;
  std::string data;  // stream contents
};

struct OleImage {
  std::string bytes;
  std::vector<size_t> entryOffset;  // where each directory entry starts in bytes
  uint32_t firstDirectorySector = 0;
  uint32_t satSectors = 0;
  size_t sectorOffset(uint32_t id) const { return 512 + static_cast<size_t>(id) * 512; }
};

// Entry 0 must be the root. Streams below 4096 bytes go to the short-stream container.
OleImage writeOleImage(const std::vector<OleEntrySpec>& entries);

// A nested description: storages with members, streams with data. Members of one storage are
// linked as a chain of right siblings.
struct OleNodeSpec {
  std::u16string name;
  bool storage = false;
  std::string data;
  std::vector<OleNodeSpec> members;
};
std::vector<OleEntrySpec> flattenOleTree(const std::vector<OleNodeSpec>& rootMembers);

void putLE16(std::string& bytes, size_t at, uint16_t value);
void putLE32(std::string& bytes, size_t at, uint32_t value);
uint32_t getLE32(const std::string& bytes, size_t at);
