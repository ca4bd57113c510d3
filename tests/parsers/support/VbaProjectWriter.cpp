/*
 * Builds the pieces of a VBA project in memory and writes them out as plain files. Numbers go out
 * low byte first through put16, on which put32, record and the little string helpers rest. The dir
 * stream is a flat run of records, each with an id, a size and its data, and it is packed by the
 * same vbaCompress as the module sources. Both outputs must come from one module list, because the
 * dir stream holds the offset at which each module file's compressed source begins.
 */
#include "parsers/support/VbaProjectWriter.h"

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace {

// Only the low 16 bits of v are written, which lets put32 pass its upper half on after one shift.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

void record(std::string& out, uint16_t id, const std::string& data) {
  put16(out, id);
  put32(out, static_cast<uint32_t>(data.size()));
  out += data;
}

std::string le32(uint32_t v) {
  std::string s;
  put32(s, v);
  return s;
}

std::string le16(uint32_t v) {
  std::string s;
  put16(s, v);
  return s;
}

std::string utf16(const std::string& ascii) {
  std::string s;
  // The cast keeps a byte of 0x80 or more from being sign-extended: 0xE9 becomes 00E9 and not
  // FFE9.
  for (char c : ascii) put16(s, static_cast<uint8_t>(c));
  return s;
}

// Packs data[begin, end) greedily into groups of one flag byte and up to eight items, where a set
// bit marks a two-byte copy token and a clear bit a literal. For "aaaa" the first byte is a
// literal, then a copy of length 3 from offset 1 gives token 0x0000 and flags 0x02. The body is 4
// bytes long, so the header is 0xB000 | (4 + 2 - 3) = 0xB003.
std::string compressChunk(const std::string& data, size_t begin, size_t end) {
  std::string body;
  size_t pos = begin;
  while (pos < end) {
    const size_t flagAt = body.size();
    body += '\0';
    uint8_t flags = 0;
    for (int bit = 0; bit < 8 && pos < end; ++bit) {
      const size_t d = pos - begin;
      // The split of a token's 16 bits moves with the distance from the chunk's start. At d = 16
      // the offset has 4 bits and a length can reach 4098; at d = 17 it has 5 bits, which leaves
      // 11 for a length of at most 2050.
      unsigned bitCount = 4;
      while (bitCount < 12 && (size_t{1} << bitCount) < d) ++bitCount;
      const size_t maxLength = (0xFFFFu >> bitCount) + 3;
      const size_t maxOffset = size_t{1} << bitCount;
      size_t bestLength = 0, bestOffset = 0;
      // Offsets stop at d, so a copy never reaches back into the previous chunk; at d = 0 the loop
      // does not run and the byte becomes a literal.
      for (size_t offset = 1; offset <= std::min(d, maxOffset); ++offset) {
        // A match may run past pos into the bytes it produces itself, which is how a run of one
        // character is packed from offset 1.
        size_t length = 0;
        while (length < maxLength && pos + length < end && data[pos + length] == data[pos - offset + length]) ++length;
        if (length > bestLength) {
          bestLength = length;
          bestOffset = offset;
        }
      }
      if (bestLength >= 3) {
        flags = static_cast<uint8_t>(flags | (1u << bit));
        put16(body, static_cast<uint32_t>(((bestOffset - 1) << (16 - bitCount)) | (bestLength - 3)));
        pos += bestLength;
      } else {
        body += data[pos++];
      }
    }
    body[flagAt] = static_cast<char>(flags);
  }
  std::string chunk;
  put16(chunk, static_cast<uint32_t>(0xB000 | ((body.size() + 2 - 3) & 0x0FFF)));
  return chunk + body;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

std::string vbaCompress(const std::string& data) {
  std::string out(1, '\x01');
  for (size_t begin = 0; begin < data.size(); begin += 4096) {
    out += compressChunk(data, begin, std::min(data.size(), begin + 4096));
  }
  return out;
}

std::string vbaDirStream(const std::vector<VbaModuleSpec>& modules) {
  std::string d;
  record(d, 0x0001, le32(1));
  record(d, 0x0002, le32(0x409));
  record(d, 0x0014, le32(0x409));
  record(d, 0x0003, le16(1252));
  record(d, 0x0004, "VBAProject");
  record(d, 0x0005, "");
  record(d, 0x0040, "");
  record(d, 0x0006, "");
  record(d, 0x003D, "");
  record(d, 0x0007, le32(0));
  record(d, 0x0008, le32(0));
  // Written by hand because six data bytes follow a declared size of 4; record() would put 6
  // there.
  put16(d, 0x0009);
  put32(d, 4);
  put32(d, 1);
  put16(d, 0);
  record(d, 0x000C, "");
  record(d, 0x003C, "");
  record(d, 0x000F, le16(static_cast<uint32_t>(modules.size())));
  record(d, 0x0013, le16(0xFFFF));
  for (const VbaModuleSpec& m : modules) {
    record(d, 0x0019, m.name);
    record(d, 0x0047, utf16(m.name));
    record(d, 0x001A, m.name);
    record(d, 0x0032, utf16(m.name));
    record(d, 0x001C, "");
    record(d, 0x0048, "");
    // The compressed source starts right behind the compiled part in the module file, so that
    // part's size is the source's offset.
    record(d, 0x0031, le32(static_cast<uint32_t>(m.compiledPart.size())));
    record(d, 0x001E, le32(0));
    record(d, 0x002C, le16(0xFFFF));
    record(d, 0x0021, "");
    record(d, 0x002B, "");
  }
  record(d, 0x0010, "");
  return d;
}

void writeVbaProjectFiles(const std::string& root, const std::string& storage,
                          const std::vector<VbaModuleSpec>& modules) {
  const std::filesystem::path base = std::filesystem::path(root) / storage;
  std::string project = "ID=\"{00000000-0000-0000-0000-000000000000}\"\r\n";
  for (const VbaModuleSpec& m : modules) project += "Module=" + m.name + "\r\n";
  project += "Name=\"VBAProject\"\r\n";
  writeFile(base / "PROJECT", project);
  writeFile(base / "VBA" / "dir", vbaCompress(vbaDirStream(modules)));
  // The explicit length keeps the three closing zero bytes, at the first of which a plain C string
  // would end.
  writeFile(base / "VBA" / "_VBA_PROJECT", std::string("\xCC\x61\xFF\xFF\x00\x00\x00", 7));
  for (const VbaModuleSpec& m : modules) writeFile(base / "VBA" / m.name, m.compiledPart + vbaCompress(m.source));
}
