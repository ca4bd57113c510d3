// Hostile compound files: parse, read every stream of the tree, and extract the VBA project in
// both modes, as the Office engine does with every compound file it scans.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parsers/OleCompoundReader.h"
#include "parsers/VbaProjectExtractor.h"

namespace {

void readAll(const OleCompoundReader& reader, const OleTreeNode& root) {
  std::vector<const OleTreeNode*> pending{&root};
  std::vector<uint8_t> bytes;
  while (!pending.empty()) {
    const OleTreeNode* node = pending.back();
    pending.pop_back();
    for (const OleStreamRef& ref : node->streams) reader.readStream(ref, bytes);
    for (const OleTreeNode& child : node->children) pending.push_back(&child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OleCompoundReader reader;
  if (!reader.parse(data, size, L"fuzz")) return 0;
  readAll(reader, reader.root);
  VbaProjectExtractor extractor;
  std::vector<VbaStream> sources, stored;
  extractor.extractVbaStreams(&reader, sources, true);
  extractor.extractVbaStreams(&reader, stored, false);
  return 0;
}
