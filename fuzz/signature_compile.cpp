// Signature and location texts come from signature bundles; compiling any text must either
// reject it or leave a matcher that saves, loads and matches without fault. The input is split
// at its first NUL: location text before it, pattern text after it (a few patterns, split at
// newlines). The whole input is matched, by the compiled matcher and by one loaded from its
// files. What follows a second NUL, when it reads as a PE image, is matched as one as well, so
// that entry-point and section locations have an image to be placed in.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engines/matcher/BinarySignatureMatcher.h"
#include "parsers/pe/PeParser.h"
#include "support/RegionCheck.h"
#include "support/ScratchDirectory.h"

namespace {

std::string tempBase() { return fuzzScratchDirectory() + "/m"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  std::string location = nul == std::string::npos ? "*" : input.substr(0, nul);
  std::string patterns = nul == std::string::npos ? input : input.substr(nul + 1);
  std::string image;
  if (const size_t second = patterns.find('\0'); nul != std::string::npos && second != std::string::npos) {
    image = patterns.substr(second + 1);
    patterns.resize(second);
  }

  for (uint64_t dataSize : {uint64_t{0}, uint64_t{1}, uint64_t{0x10000}, uint64_t{0xFFFFFFFFull}, uint64_t{1} << 40})
    for (uint64_t hit : {uint64_t{0}, dataSize / 2, dataSize})
      BinarySignatureMatcher::locationMatches(dataSize, nullptr, hit, location);

  BinarySignatureMatcher m("Fuzz");
  m.setPath(tempBase());
  if (!m.create()) return 0;
  size_t at = 0;
  int32_t id = 1;
  while (at <= patterns.size() && id < 8) {
    size_t end = patterns.find('\n', at);
    if (end == std::string::npos) end = patterns.size();
    std::string pattern = patterns.substr(at, end - at);
    std::string loc = location;
    const bool strict = (id & 1) != 0;
    m.addSignature(id++, loc, pattern, strict);
    at = end + 1;
  }
  m.save();
  const int32_t stop = 0;
  std::vector<uint8_t> bytes(data, data + size);
  const std::vector<uint32_t> ids = m.match(bytes.data(), bytes.size(), nullptr, &stop, false);
  for (uint32_t v : ids)
    if (v == 0 || v >= static_cast<uint32_t>(id)) abort();

  BinarySignatureMatcher loaded("Fuzz");
  loaded.setPath(tempBase());
  if (loaded.exists() && loaded.load() == 1 && loaded.match(bytes.data(), bytes.size(), nullptr, &stop, false) != ids)
    abort();

  PeParser pe;
  if (!image.empty() && pe.Attach(image.data(), image.size()) == PeParser::kValid) {
    m.match(reinterpret_cast<const uint8_t*>(image.data()), image.size(), &pe, &stop, false);
    checkScanRegions(pe);
  }
  return 0;
}
