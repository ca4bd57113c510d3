// Loading the matcher's own files must refuse damaged input cleanly, and whatever loads must
// scan safely and save back to the same bytes. The first input byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engines/matcher/MatcherFileKeys.h"
#include "engines/matcher/MatcherIndexFile.h"
#include "engines/matcher/PatternMatcher.h"
#include "engines/matcher/RollingChecksumIndex.h"

namespace {

void scanEverything(const PatternMatcher& m, const uint8_t* data, size_t size) {
  auto hits = std::make_unique<PatternHitArray>();
  PatternScanState st(m);
  st.setRegion(data, size);
  do {
    hits->count = 0;
    m.scanRegion(st, *hits, nullptr);
    for (int32_t i = 0; i < hits->count; ++i)
      if (hits->hits[i].offset < 0 || size_t(hits->hits[i].offset) + hits->hits[i].length > size) abort();
  } while (st.cursor != st.regionEnd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  if (mode == 0) {
    PatternMatcher m(4);
    BoundedReader r(body, length);
    if (!m.load(r)) return 0;
    scanEverything(m, body, length);
    std::vector<uint8_t> saved;
    m.save(saved);
    PatternMatcher again(4);
    BoundedReader r2(saved.data(), saved.size());
    std::vector<uint8_t> resaved;
    if (!again.load(r2)) abort();
    again.save(resaved);
    if (resaved != saved) abort();
  } else if (mode == 1) {
    RollingChecksumIndex idx;
    BoundedReader r(body, length);
    if (!idx.load(r)) return 0;
    std::vector<RollingHit> hits;
    idx.scan(body, static_cast<int32_t>(length), hits);
  } else {
    // A whole index file: the header made consistent, the rest scrambled as the writer does.
    std::vector<uint8_t> file(8 + length);
    const uint32_t total = static_cast<uint32_t>(file.size());
    for (int i = 0; i < 4; ++i) {
      file[i] = static_cast<uint8_t>(MatcherFileKeys::kVersion >> (8 * i));
      file[4 + i] = static_cast<uint8_t>(total >> (8 * i));
    }
    for (size_t i = 0; i < length; ++i) file[8 + i] = body[i] ^ MatcherFileKeys::kIndexKey;
    PatternMatcher part(4), single(4);
    RollingChecksumIndex rolling;
    MatcherTables tables;
    if (!MatcherIndexFile::parse(file.data(), file.size(), part, single, rolling, tables, 1 << 20)) return 0;
    scanEverything(part, body, length);
    scanEverything(single, body, length);
  }
  return 0;
}
