// The fax decoder on hostile data with hostile parameters: the first 12 bytes give /Columns,
// /Rows and the switches, the rest is the coded image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "parsers/CcittFaxDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  int32_t columns = 0;
  int32_t rows = 0;
  std::memcpy(&columns, data, 4);
  std::memcpy(&rows, data + 4, 4);
  CcittFaxDecoder decoder(std::string(reinterpret_cast<const char*>(data) + 12, size - 12));
  // Mostly small images, now and then any value at all.
  decoder.columns = (data[8] & 1) ? columns : 1 + static_cast<int32_t>(static_cast<uint32_t>(columns) % 4096);
  decoder.rows = (data[8] & 2) ? rows : static_cast<int32_t>(static_cast<uint32_t>(rows) % 4096);
  decoder.k = (data[8] & 4) ? -1 : 0;
  decoder.encodedByteAlign = data[9] & 1;
  decoder.blackIs1 = data[10] & 1;
  decoder.setOutputLimit(8 << 20);
  if (!decoder.allocateImage()) return 0;
  std::string output;
  decoder.decode(output);
  if (output.size() > (8u << 20)) __builtin_trap();
  return 0;
}
