// Loading the matcher's own files must refuse damaged input cleanly, and whatever loads must
// scan safely and save back to the same bytes. The first input byte picks the reader.
// Every reader skips the rolling index's stored bucket words (768 KiB of them) and recomputes
// them, so inputs leave them out and the entry puts zeros in their place: a whole valid file
// then stays small enough for mutation to work on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engines/matcher/MatcherFileKeys.h"
#include "engines/matcher/MatcherIndexFile.h"
#include "engines/matcher/PatternMatcher.h"
#include "engines/matcher/RollingChecksumIndex.h"
#include "support/ScratchDirectory.h"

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

// The rolling index's bucket words, which the input leaves out.
const std::vector<uint8_t>& bucketWords() {
  static const std::vector<uint8_t> zeros(size_t(RollingChecksumIndex::kTables) * RollingChecksumIndex::kBucketSlots *
                                          4);
  return zeros;
}

// Where the rolling block starts in an index file's body: after the two matcher blocks, or
// nothing when they do not read.
bool rollingBlockStart(const uint8_t* body, size_t length, size_t& at) {
  BoundedReader r(body, length);
  PatternMatcher part(4), single(4);
  if (!part.readBlock(r) || !single.readBlock(r)) return false;
  at = static_cast<size_t>(r.position());
  return true;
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
    std::vector<uint8_t> block(bucketWords());
    block.insert(block.end(), body, body + length);
    RollingChecksumIndex idx;
    BoundedReader r(block.data(), block.size());
    if (!idx.load(r)) return 0;
    std::vector<RollingHit> hits;
    idx.scan(body, static_cast<int32_t>(length), hits);
  } else {
    // A whole index file: the header made consistent, the bucket words put in, the rest
    // scrambled as the writer does.
    std::vector<uint8_t> file(8);
    size_t rollingAt = 0;
    if (rollingBlockStart(body, length, rollingAt)) {
      file.insert(file.end(), body, body + rollingAt);
      file.insert(file.end(), bucketWords().begin(), bucketWords().end());
      file.insert(file.end(), body + rollingAt, body + length);
    } else {
      file.insert(file.end(), body, body + length);
    }
    const uint32_t total = static_cast<uint32_t>(file.size());
    for (int i = 0; i < 4; ++i) {
      file[i] = static_cast<uint8_t>(MatcherFileKeys::kVersion >> (8 * i));
      file[4 + i] = static_cast<uint8_t>(total >> (8 * i));
    }
    for (size_t i = 8; i < file.size(); ++i) file[i] ^= MatcherFileKeys::kIndexKey;
    PatternMatcher part(4), single(4);
    RollingChecksumIndex rolling;
    MatcherTables tables;
    if (!MatcherIndexFile::parse(file.data(), file.size(), part, single, rolling, tables, 1 << 20)) return 0;
    scanEverything(part, body, length);
    scanEverything(single, body, length);
    // Written back, the file reads back to the same tables.
    const std::string path = fuzzScratchDirectory() + "/index";
    if (!MatcherIndexFile::write(path, part, single, rolling, tables)) abort();
    PatternMatcher part2(4), single2(4);
    RollingChecksumIndex rolling2;
    MatcherTables tables2;
    if (!MatcherIndexFile::read(path, part2, single2, rolling2, tables2, 1 << 20)) abort();
    if (tables2.nextMatchId != tables.nextMatchId || tables2.recordOffsets != tables.recordOffsets ||
        tables2.partLinks.size() != tables.partLinks.size())
      abort();
  }
  return 0;
}
