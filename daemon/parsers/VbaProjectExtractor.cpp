/*
 * Collects the streams of VBA projects from a parsed compound file and unpacks their compressed
 * parts. extractVbaStreams first has findVbaStorages gather matching storages into the member
 * list, then reads each of their streams through the reader. The "dir" stream goes straight to
 * decompress, while a module stream goes through findCompressedSource, which cuts off what
 * precedes the source. Where unpacking fails, the bytes that went into it are returned instead, so
 * a damaged stream still yields a record.
 */
#include "parsers/VbaProjectExtractor.h"

#include <algorithm>
#include <cstring>

#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"

namespace {

// "Attribute VB_Name" as it stands compressed at the start of a container, after the signature
// byte and the first chunk header: a flag byte and eight literals, twice, then a flag byte and
// the last letter.
constexpr uint8_t kSourceMarker[20] = {0x00, 0x41, 0x74, 0x74, 0x72, 0x69, 0x62, 0x75, 0x74, 0x00,
                                       0x65, 0x20, 0x56, 0x42, 0x5F, 0x4E, 0x61, 0x6D, 0x00, 0x65};
constexpr int kMaxSearchDepth = 3;

bool hasStream(const OleTreeNode& node, const wchar_t* name) {
  return std::any_of(node.streams.begin(), node.streams.end(), [&](const OleStreamRef& s) { return s.name == name; });
}

uint16_t le16(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

}  // namespace

bool VbaProjectExtractor::isVbaStorage(const OleTreeNode& node, const OleTreeNode& parent) {
  return node.name == L"VBA" && hasStream(node, L"dir") && hasStream(node, L"_VBA_PROJECT") &&
         hasStream(parent, L"PROJECT");
}

// The depth is raised on entry and lowered on exit, so siblings start from the same value.
// Starting from 0, a child of the root runs at depth 1; nodes at depth 4 are still tested, but
// their children are not visited.
void VbaProjectExtractor::findVbaStorages(const OleTreeNode& node, const OleTreeNode& parent, int& depth) {
  ++depth;
  if (depth <= kMaxSearchDepth) {
    for (const OleTreeNode& child : node.children) findVbaStorages(child, node, depth);
  }
  if (isVbaStorage(node, parent)) storages.push_back(node);
  --depth;
}

bool VbaProjectExtractor::extractVbaStreams(const OleCompoundReader* reader, std::vector<VbaStream>& out,
                                            bool decompressModules) {
  if (!reader) return false;
  // Only the storage list starts afresh; out keeps what it held, and new records go behind it.
  storages.clear();
  for (const OleTreeNode& child : reader->root.children) {
    int depth = 0;
    findVbaStorages(child, reader->root, depth);
  }
  std::vector<uint8_t> stored, tail, decoded;
  for (const OleTreeNode& storage : storages) {
    for (const OleStreamRef& ref : storage.streams) {
      if (!reader->readStream(ref, stored)) continue;
      VbaStream record;
      if (toLowerWide(ref.name) == L"dir") {
        if (stored.empty()) continue;
        record.bytes = decompress(stored, decoded) ? std::move(decoded) : std::move(stored);
      } else if (!decompressModules) {
        record.bytes = std::move(stored);
      } else {
        if (stored.empty()) continue;
        if (findCompressedSource(stored, tail)) {
          // On failure the cut tail is kept, not the whole stream, and the partly decoded bytes
          // are dropped.
          record.bytes = decompress(tail, decoded) ? std::move(decoded) : std::move(tail);
        } else {
          record.bytes = std::move(stored);
        }
      }
      record.name = toUtf8(ref.name);
      out.push_back(std::move(record));
      // A moved-from vector has unspecified content, so the buffers are emptied before the next
      // stream uses them.
      stored.clear();
      tail.clear();
      decoded.clear();
    }
  }
  return true;
}

bool VbaProjectExtractor::findCompressedSource(const std::vector<uint8_t>& stored, std::vector<uint8_t>& tail) {
  // The smallest match takes 3 bytes before the marker, its 20 bytes and one after it. The test
  // also keeps the subtraction below from wrapping.
  if (stored.size() < 24) return false;
  const size_t last = stored.size() - 21;
  for (size_t p = 3; p <= last; ++p) {
    if (std::memcmp(stored.data() + p, kSourceMarker, sizeof kSourceMarker) != 0) continue;
    tail.assign(stored.begin() + static_cast<std::ptrdiff_t>(p - 3), stored.end());
    return true;
  }
  return false;
}

// Copy tokens split their 16 bits by how far the chunk's output has come, as the format does,
// but chunks are not held to 4096 bytes of output; past 65536 bytes the offset takes all 16 bits.
bool VbaProjectExtractor::decompress(const std::vector<uint8_t>& input, std::vector<uint8_t>& output, size_t limit) {
  if (input.empty() || input[0] != 1) return false;
  output.clear();
  const size_t size = input.size();
  size_t pos = 1;
  while (pos < size) {
    if (pos + 2 > size) return false;
    const uint16_t header = le16(input, pos);
    if (((header >> 12) & 7) != 3) return false;
    // The low 12 bits hold the chunk size, header included, less 3: header 0xB003 means 6 bytes, 4
    // of them data. Cutting at the input's end lets a shortened last chunk be decoded as far as it
    // goes.
    const size_t chunkEnd = std::min<size_t>(pos + (header & 0x0FFF) + 3, size);
    size_t p = pos + 2;
    if (header & 0x8000) {
      const size_t chunkStart = output.size();
      while (p < chunkEnd) {
        const uint8_t flags = input[p++];
        // One flag byte governs up to eight items, lowest bit first: 0 is a literal byte, 1 a copy
        // token.
        for (int bit = 0; bit < 8 && p < chunkEnd; ++bit) {
          if (output.size() >= limit) return true;
          if (!((flags >> bit) & 1)) {
            output.push_back(input[p++]);
            continue;
          }
          if (p + 2 > size) return false;
          const size_t d = output.size() - chunkStart;
          unsigned bitCount = 4;
          while (bitCount < 16 && (size_t{1} << bitCount) < d) ++bitCount;
          // With 20 bytes out in this chunk, bitCount is 5 and the length mask 0x07FF; token
          // 0x1802 then means offset 3+1 = 4 and length 2+3 = 5.
          const uint16_t lengthMask = static_cast<uint16_t>(0xFFFF >> bitCount);
          const uint16_t offsetMask = static_cast<uint16_t>(~lengthMask);
          const uint16_t token = le16(input, p);
          p += 2;
          const size_t offset = static_cast<size_t>((token & offsetMask) >> (16 - bitCount)) + 1;
          const size_t length = static_cast<size_t>(token & lengthMask) + 3;
          if (offset > output.size()) return false;
          const size_t copy = std::min(length, limit - output.size());
          // Goes byte by byte because the source may overlap what is being written: after "ab",
          // offset 2 and length 5 append "ababa".
          for (size_t i = 0; i < copy; ++i) {
            const uint8_t repeated = output[output.size() - offset];
            output.push_back(repeated);
          }
        }
      }
    } else {
      // A chunk without the top header bit is copied as it stands. The inner minimum keeps the
      // subtraction from wrapping.
      const size_t copy = std::min(chunkEnd - p, limit - std::min(limit, output.size()));
      output.insert(output.end(), input.begin() + static_cast<std::ptrdiff_t>(p),
                    input.begin() + static_cast<std::ptrdiff_t>(p + copy));
      if (output.size() >= limit) return true;
      p = chunkEnd;
    }
    pos = p;
  }
  return true;
}

bool VbaProjectExtractor::skipSizedField(const std::vector<uint8_t>& bytes, uint64_t& offset) {
  // Testing the offset first keeps the subtraction from wrapping; at least one byte must follow
  // the length.
  if (offset >= bytes.size() || bytes.size() - offset <= 4) return false;
  const uint64_t length = static_cast<uint64_t>(bytes[offset]) | static_cast<uint64_t>(bytes[offset + 1]) << 8 |
                          static_cast<uint64_t>(bytes[offset + 2]) << 16 |
                          static_cast<uint64_t>(bytes[offset + 3]) << 24;
  const uint64_t after = offset + 4 + length;
  // In 10 bytes from offset 0, length 3 moves to 7, while length 6 would end at 10 and so moves
  // only to 4.
  offset = after < bytes.size() ? after : offset + 4;
  return true;
}
