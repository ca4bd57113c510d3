#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/BoundedReader.h"
#include "parsers/OleTreeNode.h"

// Reads an in-memory image of an OLE2 compound file: the header, the master and plain sector
// allocation tables, the short-sector table, the directory and the short-stream container, and
// the storage tree built from the directory. Streams are read on demand from the image, which
// the caller keeps alive and unchanged while the reader is used. One reader serves one image on
// one thread.
//
// The reader is lenient where a damaged file still reads sensibly (chains end at any id out of
// range) and strict about the tables it needs. Hostile files cannot make it do more work or hold
// more memory than the image justifies: tables only cover sectors that exist, each chain visits
// a sector once, and the tree uses each directory entry once, to a bounded depth.
class OleCompoundReader {
 public:
  // Storage levels below the root that get members; deeper storages are kept as leaves.
  static constexpr uint32_t kMaxTreeDepth = 64;
  // Directory entries placed in the tree at most.
  static constexpr uint32_t kMaxTreeEntries = 1u << 20;
  // Sibling levels followed below a storage's child link.
  static constexpr int32_t kSiblingBudget = 1000;

  OleCompoundReader() = default;
  OleCompoundReader(const OleCompoundReader&) = delete;
  OleCompoundReader& operator=(const OleCompoundReader&) = delete;

  // Loads every table and builds the tree; true when all of it loaded. name only goes into the
  // trace. Images below 512 bytes, and of 4 GiB or more (stream sizes and sector ids are 32-bit),
  // are refused without a message; every other failure traces the step that failed.
  bool parse(const uint8_t* image, uint64_t size, const std::wstring& name);

  // The bytes of a stream of the tree, replacing out; false (out unchanged) when its chain is
  // broken or shorter than its size.
  bool readStream(const OleStreamRef& ref, std::vector<uint8_t>& out) const;

  // The storage tree, filled by the last step of a successful parse.
  OleTreeNode root;

 private:
  // Chains run through the SAT or the short SAT. logicalCount is the table's size as the header
  // describes it; ids below readableCount name units that exist.
  enum class Table { Sat, ShortSat };
  bool walkChain(Table table, uint32_t start, uint64_t maxLength, std::vector<uint32_t>& chain) const;
  uint32_t nextId(Table table, uint32_t id) const;
  const uint8_t* sector(uint32_t id) const;
  const uint8_t* shortSector(uint32_t id) const;

  bool loadMsat();
  bool loadSat();
  bool loadShortSat();
  bool loadDirectory();
  bool loadShortStreamContainer();
  bool buildTree();
  void collectSiblings(uint32_t first, std::vector<uint8_t>& used, std::vector<uint32_t>& members,
                       uint32_t& placed) const;

  BoundedReader image_;
  std::array<uint8_t, 8> signature_{};
  uint32_t sectorShift_ = 0;
  uint32_t miniSectorShift_ = 0;
  uint32_t satSectorCount_ = 0;
  uint32_t firstDirectorySector_ = 0;
  uint32_t miniStreamCutoff_ = 0;
  uint32_t firstShortSatSector_ = 0;
  uint32_t shortSatSectorCount_ = 0;  // stored, never consulted
  uint32_t firstMsatSector_ = 0;
  uint32_t msatSectorCount_ = 0;
  std::array<uint32_t, 109> headerMsat_{};
  uint32_t sectorSize_ = 0;
  uint32_t miniSectorSize_ = 0;
  uint32_t idsPerSector_ = 0;
  uint32_t entriesPerSector_ = 0;
  uint64_t sectorsInImage_ = 0;  // whole sectors after the header

  std::vector<uint32_t> msat_;
  // Only the entries of sectors that exist are kept; satCount_ is the count the MSAT describes.
  std::vector<uint32_t> sat_;
  uint64_t satCount_ = 0;
  // The short SAT and the short-stream container are read in place, through the sectors of
  // their chains; the image holds their bytes already.
  std::vector<uint32_t> shortSatChain_;
  uint64_t shortSatCount_ = 0;
  std::vector<OleDirectoryEntry> entries_;  // names move into the tree as it is built
  std::vector<uint32_t> containerChain_;
  uint64_t shortSectorsInContainer_ = 0;

  // One bit per readable unit, all clear between walks.
  mutable std::vector<uint64_t> satVisited_;
  mutable std::vector<uint64_t> shortVisited_;
};
