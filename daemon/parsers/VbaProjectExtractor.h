#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "parsers/OleCompoundReader.h"
#include "parsers/OleTreeNode.h"
#include "parsers/VbaStream.h"

// Finds the VBA project storages of a parsed compound file and returns their streams: the
// "dir" stream decompressed, the others as stored or, on request, reduced to their decompressed
// module source. One extractor belongs to one scan on one thread.
class VbaProjectExtractor {
 public:
  // Decompressed output stops here; a module source never comes near it.
  static constexpr size_t kMaxDecompressedSize = size_t{16} << 20;

  // Appends the streams of every VBA storage one to four levels below the root to out. False
  // only for a null reader.
  bool extractVbaStreams(const OleCompoundReader* reader, std::vector<VbaStream>& out, bool decompressModules);

  // A storage named "VBA" holding "dir" and "_VBA_PROJECT", whose parent holds "PROJECT"; every
  // name compared exactly.
  static bool isVbaStorage(const OleTreeNode& node, const OleTreeNode& parent);

  // Lists the VBA storages at and below node (those below first); depth counts the levels taken
  // so far, and the search goes no deeper than three levels below where it started from depth 0.
  void findVbaStorages(const OleTreeNode& node, const OleTreeNode& parent, int& depth);

  // The compressed source container inside a stored module stream: found by the compressed
  // form of "Attribute VB_Name" that opens every module's source, from three bytes before it.
  static bool findCompressedSource(const std::vector<uint8_t>& stored, std::vector<uint8_t>& tail);

  // Decompresses one compressed container into output (replacing it). False when the input does
  // not start with the signature byte, a chunk header is bad or cut off, or a copy token is cut
  // off or reaches before the first output byte; what was decoded up to there stays in output.
  // Output beyond limit is dropped and the decoding stops there, successfully.
  static bool decompress(const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                         size_t limit = kMaxDecompressedSize);

  // Steps over a field of a 32-bit little-endian length and that many bytes: false (offset
  // unchanged) when the length is not wholly before the end; otherwise offset moves past the
  // field, or only past the length when the field runs to or beyond the end.
  static bool skipSizedField(const std::vector<uint8_t>& bytes, uint64_t& offset);

  // Copies of the storages the last extraction found.
  std::vector<OleTreeNode> storages;
};
