// Signature matchers built from signature texts, for the matcher's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "engines/matcher/BinarySignatureMatcher.h"

namespace matcher_test {

using Bytes = std::vector<uint8_t>;

// One signature for buildMatcher: the id, location and pattern it passes to addSignature.
struct Sig {
  int32_t id;
  std::string location;
  std::string pattern;
};

// Failures in here are EXPECTs because ASSERT needs a void function, so a matcher comes back even
// after a failed add.
inline std::unique_ptr<BinarySignatureMatcher> buildMatcher(const TempDir& dir, const std::vector<Sig>& sigs,
                                                            const std::string& base = "m") {
  auto m = std::make_unique<BinarySignatureMatcher>("Test");
  m->setPath(dir.file(base));
  EXPECT_EQ(m->create(), 1);
  // Each Sig is copied, which gives addSignature strings it may modify while the caller's list
  // stays as it was.
  for (Sig s : sigs) EXPECT_EQ(m->addSignature(s.id, s.location, s.pattern, true), 1) << s.pattern;
  m->save();
  return m;
}

// Overwrites in place and never grows b: at + what.size() must not exceed b.size().
inline void put(Bytes& b, size_t at, const Bytes& what) { std::memcpy(b.data() + at, what.data(), what.size()); }

}  // namespace matcher_test
