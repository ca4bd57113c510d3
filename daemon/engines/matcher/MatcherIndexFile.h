#pragma once

#include <cstdint>
#include <string>

#include "engines/matcher/MatcherTables.h"
#include "engines/matcher/PatternMatcher.h"
#include "engines/matcher/RollingChecksumIndex.h"

// The index file (base + "_mc.dat"): version and size words, then, scrambled, the part
// matcher's block, the single-part matcher's block, the rolling block and the tables.
namespace MatcherIndexFile {

// Writes the whole file (finalising the rolling index); false when it cannot be created or
// written completely.
bool write(const std::string& path, const PatternMatcher& partMatcher, const PatternMatcher& singlePartMatcher,
           RollingChecksumIndex& rolling, const MatcherTables& tables);

// Reads the file into freshly created matchers, index and tables. Refused: a missing file, a
// bad version word, a size word that is not the file's size, any short or inconsistent block,
// bytes left over, and any table entry that points outside what it indexes (pattern ids
// beyond the tables, record offsets outside a record file of recordFileSize bytes, match ids
// not yet handed out). On failure everything must be discarded.
bool read(const std::string& path, PatternMatcher& partMatcher, PatternMatcher& singlePartMatcher,
          RollingChecksumIndex& rolling, MatcherTables& tables, uint64_t recordFileSize);

// The same checks over the file's bytes in memory (for the loader and fuzzing).
bool parse(const uint8_t* bytes, size_t size, PatternMatcher& partMatcher, PatternMatcher& singlePartMatcher,
           RollingChecksumIndex& rolling, MatcherTables& tables, uint64_t recordFileSize);

}  // namespace MatcherIndexFile
