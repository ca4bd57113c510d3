#pragma once

// A RAR archive (the version 4 block format) of one stored member, written byte by byte: no
// Debian tool writes RAR, and stored data is enough to carry a member through listing,
// extraction and its scan.

#include <zlib.h>

#include <cstdint>
#include <string>

namespace archive_tool_test {

inline std::string storedRar4(const std::string& name, const std::string& data) {
  const auto little = [](std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const auto crc32Of = [](const std::string& bytes) {
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  };
  // A block's header starts with the low half of the CRC-32 of the rest of that header.
  const auto block = [&](const std::string& rest) {
    std::string out;
    little(out, crc32Of(rest) & 0xFFFF, 2);
    return out + rest;
  };
  std::string archive("Rar!\x1a\x07\x00", 7);  // the marker block
  std::string head;                            // the archive header: no flags, reserved fields
  little(head, 0x73, 1);
  little(head, 0, 2);
  little(head, 13, 2);
  little(head, 0, 6);
  archive += block(head);
  std::string file;  // the file header, always with its data size field
  little(file, 0x74, 1);
  little(file, 0x8000, 2);
  little(file, 32 + name.size(), 2);
  little(file, data.size(), 4);  // packed size
  little(file, data.size(), 4);  // unpacked size
  little(file, 3, 1);            // made on Unix
  little(file, crc32Of(data), 4);
  little(file, 0x58210000, 4);  // 2024-01-01 00:00, in MS-DOS form
  little(file, 29, 1);          // version needed to extract
  little(file, 0x30, 1);        // stored
  little(file, name.size(), 2);
  little(file, 0100644, 4);  // a plain file, rw-r--r--
  archive += block(file + name) + data;
  std::string end;  // the end of the archive
  little(end, 0x7B, 1);
  little(end, 0x4000, 2);
  little(end, 7, 2);
  return archive + block(end);
}

}  // namespace archive_tool_test
