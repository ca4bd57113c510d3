// Scanned files are hostile: any buffer must match without fault against a fixed set of
// signatures whose parts repeat, overlap and carry masks and gaps, so that chains of partial
// hits grow as large as the input lets them. The matcher is built once; every input only matches,
// and an input that reads as a PE image is matched once more as one, for the signatures placed at
// its entry point and sections.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engines/matcher/BinarySignatureMatcher.h"
#include "engines/matcher/RollingChecksumIndex.h"
#include "parsers/pe/PeParser.h"
#include "foundation/Md5Digest.h"
#include "support/BuildBeforeFuzzing.h"
#include "support/RegionCheck.h"
#include "support/ScratchDirectory.h"

namespace {

constexpr int32_t kSignatures = 20;

// A rolling-hash condition: the 512-byte window "0123456789abcdef" repeated, behind a short
// pattern at its start.
std::string rollingSignature() {
  std::string window;
  while (window.size() < 512) window += "0123456789abcdef";
  uint8_t digest[16];
  md5Digest(digest, window.data(), static_cast<int32_t>(window.size()));
  std::string text =
      "30313233:RH;512;w;" +
      std::to_string(RollingChecksumIndex::checksum(reinterpret_cast<const uint8_t*>(window.data()), 512)) + ";";
  static const char kHex[] = "0123456789ABCDEF";
  for (uint8_t b : digest) text += {kHex[b >> 4], kHex[b & 15]};
  return text;
}

// Built and saved, then loaded from its files as a scan finds it.
BinarySignatureMatcher* buildMatcher() {
  BinarySignatureMatcher built("Fuzz");
  built.setPath(fuzzScratchDirectory() + "/m");
  if (!built.create()) abort();
  const std::string rolling = rollingSignature();
  const char* patterns[kSignatures] = {
      "41414141",
      "4141414141414141",
      "41414141{0-8}41414141",
      "41414141{0-64}42424242{0-64}41414141",
      "00000000{1-300}00000000",
      "4?4?4?4?{2-4}4?4?4?4?",
      "DEADBEEF{0-4000}CAFEBABE",
      "4D5A9000{0-200}50450000",
      "AAAA?AAA{0-2}AAAAAAAA{0-2}AAAAAAAA",
      "7F454C46{0-16}0?0?0?0?",
      "61626364{4-4}65666768",
      "FFFFFFFF{0-1000}FFFFFFFF{0-1000}FFFFFFFF",
      // Parts that repeat every two or three bytes scatter a match id's chain ends too widely
      // for runs, so its ends move to a bitmap.
      "4142{5}4142{0-300}41424344",
      "41424142{0-200}4142{1}42434142",
      "414243{2-900}414243{0-40}4142434?",
      "5589EC",
      "8BEC{0-16}8B45??",
      "E8????????",
      "0000{0-32}0000",
      rolling.c_str(),
  };
  const char* locations[kSignatures] = {"*",     "*",       "*",        "*",        "*",       "*", "*",
                                        "0",     "*",       "0",        "EOF-64",   "*",       "*", "EOF-4096,4000",
                                        "100,3", "EP+0,64", "EP-16,32", "S0+4,200", "SL,4096", "*"};
  for (int32_t i = 0; i < kSignatures; ++i) {
    std::string loc = locations[i];
    std::string pat = patterns[i];
    if (built.addSignature(i + 1, loc, pat, true) != 1) abort();
  }
  built.save();
  auto* m = new BinarySignatureMatcher("Fuzz");
  m->setPath(fuzzScratchDirectory() + "/m");
  if (!m->exists() || m->load() != 1) abort();
  return m;
}

// Ascending, each once, and only ids that were added.
void checkIds(const std::vector<uint32_t>& ids) {
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == 0 || ids[i] > static_cast<uint32_t>(kSignatures) || (i && ids[i] <= ids[i - 1])) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BinarySignatureMatcher* matcher = buildMatcher();
  const int32_t stop = 0;
  std::vector<uint8_t> bytes(data, data + size);
  const std::vector<uint32_t> ids = matcher->match(bytes.data(), bytes.size(), nullptr, &stop, false);
  checkIds(ids);
  PeParser pe;
  if (pe.Attach(bytes.data(), bytes.size()) == PeParser::kValid) {
    checkIds(matcher->match(bytes.data(), bytes.size(), &pe, &stop, false));
    checkScanRegions(pe);
  }
  return 0;
}
