#include "protection/OnAccessGuardBase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The shared state alone: the guard's own operations do nothing.
class BareGuard : public OnAccessGuardBase {
 public:
  void init(AccessVerdictFn* slot) override {
    setVerdictSlot(slot);
    setInitialized(true);
  }
  void start() override { setPaused(false); }
  void stop() override { setPaused(true); }
  void finalize() override { setInitialized(false); }
  int32_t verdict(const AccessEvent& event) const { return verdictOf(event); }
};

std::string numbered(size_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "/srv/f%07zu", i);
  return text;
}

struct CleanSetCase {
  const char* name;
  size_t before;      // paths in the set before the call
  const char* added;  // "" to clear the set instead
  size_t after;
  bool onlyAdded;  // the set then holds the added path alone
};

const CleanSetCase kCleanSetCases[] = {
    // At the limit the set still grows by one.
    {"AtTheLimitInserts", 500000, "/new", 500001, false},
    // Above it the next new path empties the set first.
    {"AboveTheLimitResets", 500001, "/new", 1, true},
    // So does a path already present.
    {"AboveTheLimitPresentPathResets", 500001, "/srv/f0000007", 1, true},
    {"PresentPathStaysOnce", 10, "/srv/f0000003", 10, false},
    {"ClearEmptiesTheSet", 10, "", 0, false},
};

class CleanPathSetTest : public ::testing::TestWithParam<CleanSetCase> {};

TEST_P(CleanPathSetTest, SizeAfterTheCall) {
  const CleanSetCase& c = GetParam();
  BareGuard guard;
  for (size_t i = 0; i < c.before; ++i) guard.addCleanPath(numbered(i));
  ASSERT_EQ(guard.cleanPathCount(), c.before);
  const std::string added = c.added;
  if (added.empty())
    guard.clearCleanPaths();
  else
    guard.addCleanPath(added);
  EXPECT_EQ(guard.cleanPathCount(), c.after);
  if (!added.empty()) {
    EXPECT_TRUE(guard.isCleanPath(added));
  }
  EXPECT_EQ(guard.isCleanPath(numbered(3)), !c.onlyAdded && c.before > 3 && !added.empty());
  guard.removeCleanPath(numbered(3));
  EXPECT_FALSE(guard.isCleanPath(numbered(3)));
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanPathSetTest, ::testing::ValuesIn(kCleanSetCases),
                         [](const ::testing::TestParamInfo<CleanSetCase>& info) { return info.param.name; });

// Paths are bytes: no normalisation, so a path differing by a slash or a case is another file.
TEST(CleanPathSetTest, PathsCompareByteWise) {
  BareGuard guard;
  guard.addCleanPath("/a/b");
  EXPECT_FALSE(guard.isCleanPath("/a//b"));
  EXPECT_FALSE(guard.isCleanPath("/A/b"));
  EXPECT_FALSE(guard.isCleanPath("/a/b/"));
  EXPECT_FALSE(guard.isCleanPath("/a"));
}

int32_t allowAll(const AccessEvent&) { return 0; }
int32_t blockWrites(const AccessEvent& event) { return event.kind == 2 ? 7 : 0; }

TEST(GuardStateTest, StartsPausedAndReadsTheSlotAtEveryVerdict) {
  BareGuard guard;
  EXPECT_FALSE(guard.isActive());
  AccessEvent write{"/w", 2, 42};
  // No slot yet: the access is blocked rather than waved through.
  EXPECT_NE(guard.verdict(write), 0);

  AccessVerdictFn slot = allowAll;
  guard.init(&slot);
  EXPECT_FALSE(guard.isActive());
  EXPECT_EQ(guard.verdict(write), 0);
  // The service may change the function in its slot; the guard follows at the next verdict.
  slot = blockWrites;
  EXPECT_EQ(guard.verdict(write), 7);
  EXPECT_EQ(guard.verdict(AccessEvent{"/r", 0, 42}), 0);

  guard.start();
  EXPECT_TRUE(guard.isActive());
  guard.stop();
  EXPECT_FALSE(guard.isActive());
}

}  // namespace
