#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One decoded 128-byte directory entry of a compound file. Names are kept as UTF-16 code units,
// one wide character per unit, as the directory stores them.
struct OleDirectoryEntry {
  std::wstring name;
  uint32_t type = 0;  // 0 empty, 1 storage, 2 stream, 3 lock bytes, 4 property, 5 root
  int32_t left = -1;
  int32_t right = -1;
  uint32_t child = 0xFFFFFFFF;
  uint32_t size = 0;  // low half of the stored 64-bit size
  uint32_t startSector = 0;
};

// A stream of the storage tree, enough to read it back through the reader.
struct OleStreamRef {
  std::wstring name;
  uint32_t size = 0;
  uint32_t startSector = 0;
};

// A storage of the tree: its sub-storages (every member that is not a stream) and its streams,
// each in the order the directory's sibling links give them. Owned by value, so a copy carries
// the whole subtree; the reader bounds the tree's depth, so copying and destroying never
// recurse deeply.
struct OleTreeNode {
  std::wstring name;
  std::vector<OleTreeNode> children;
  std::vector<OleStreamRef> streams;
};
