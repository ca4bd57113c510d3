// A settings list comes from the management server: any bytes must parse or be refused whole,
// and what parses must come back the same through the writer.
#include "management/RemoteConfiguration.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto entries = parseConfigEntries(bytes);
  if (!entries) return 0;
  // The writer drops repeats and "private." names and sorts; what it writes must read back.
  const std::string written = serializeConfigEntries(*entries);
  const auto again = parseConfigEntries(written);
  if (!again) std::abort();
  if (serializeConfigEntries(*again) != written) std::abort();
  return 0;
}
