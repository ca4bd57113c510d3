#include "service/ServiceTimer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protection/IOnAccessGuard.h"
#include "service/support/RecordingGuard.h"
#include "service/support/ServiceDatabases.h"

namespace {

constexpr std::time_t kNow = 1800000000;

struct TimerCase {
  const char* name;
  int32_t deviceFinish, deviceActive, guardFinish, guardActive;
  bool withGuard;
  // After one pass:
  int32_t expectDeviceFinish, expectDeviceActive, expectGuardFinish, expectGuardActive;
  const char* expectCall;  // "" when the guard is not touched
};

const TimerCase kTimerCases[] = {
    {"DeviceControlBackOnAfterItsFinishTime", 1799999000, 0, -1, 1, true, -1, 1, -1, 1, "start"},
    {"DeviceControlStillDisabledBeforeItsFinishTime", 1800000500, 0, -1, 1, true, 1800000500, 0, -1, 1, "start"},
    // 0 means "until the service restarts": only the start-up clears it.
    {"DeviceControlDisabledUntilRestartIsLeftAlone", 0, 0, -1, 0, true, 0, 0, -1, 0, "stop"},
    {"GuardStaysStoppedBeforeItsFinishTime", -1, 1, kNow + 300, 0, true, -1, 1, kNow + 300, 0, "stop"},
    {"GuardBackOnAfterItsFinishTime", -1, 1, kNow - 1, 0, true, -1, 1, -1, 1, "start"},
    {"GuardFollowsTheActiveSettingOn", -1, 1, -1, 1, true, -1, 1, -1, 1, "start"},
    {"GuardFollowsTheActiveSettingOff", -1, 1, -1, 0, true, -1, 1, -1, 0, "stop"},
    // A finish time with the guard already active is not a pending disabling.
    {"FinishTimeWithActiveGuardJustRuns", -1, 1, kNow + 300, 1, true, -1, 1, kNow + 300, 1, "start"},
    // Only a positive finish time is a timed disabling.
    {"NegativeFinishTimeIsNoTimedDisabling", -5, 0, -1, 0, true, -5, 0, -1, 0, "stop"},
    {"WithoutGuardOnlyDeviceControlIsHandled", 1799999000, 0, kNow - 1, 0, false, -1, 1, kNow - 1, 0, ""},
};

class ServiceTimerTest : public ::testing::TestWithParam<TimerCase> {
 protected:
  ServiceDatabases databases_;
};

TEST_P(ServiceTimerTest, OnePass) {
  const TimerCase& c = GetParam();
  SettingsDatabase& settings = databases_.settings();
  settings.setInt("private.DC_finishTime", c.deviceFinish, true);
  settings.setInt("DC.Active", c.deviceActive, true);
  settings.setInt("private.SG_finishTime", c.guardFinish, true);
  settings.setInt("SG.Active", c.guardActive, true);
  RecordingGuard guard;

  runServiceTimerPass(settings, c.withGuard ? &guard : nullptr, kNow);

  EXPECT_EQ(settings.getInt("private.DC_finishTime", -99), c.expectDeviceFinish);
  EXPECT_EQ(settings.getInt("DC.Active", -99), c.expectDeviceActive);
  EXPECT_EQ(settings.getInt("private.SG_finishTime", -99), c.expectGuardFinish);
  EXPECT_EQ(settings.getInt("SG.Active", -99), c.expectGuardActive);
  const std::string expected = c.expectCall;
  EXPECT_EQ(guard.calls, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
}

INSTANTIATE_TEST_SUITE_P(Passes, ServiceTimerTest, ::testing::ValuesIn(kTimerCases),
                         [](const ::testing::TestParamInfo<TimerCase>& info) { return info.param.name; });

// A timed disabling of five minutes, walked through in time: stopped while it lasts, back on
// in the first pass after it, and from then on it follows the setting.
TEST(ServiceTimerSequenceTest, TimedDisablingEndsOnTheFirstPassAfterItsFinishTime) {
  ServiceDatabases databases;
  SettingsDatabase& settings = databases.settings();
  settings.setInt("SG.Active", 0, true);
  settings.setInt("private.SG_finishTime", static_cast<int32_t>(kNow + 300), true);
  RecordingGuard guard;
  for (std::time_t t = kNow; t <= kNow + 302; ++t) runServiceTimerPass(settings, &guard, t);
  // kNow .. kNow+300 keep it stopped (301 passes), kNow+301 starts it, kNow+302 keeps it on.
  ASSERT_EQ(guard.calls.size(), 303u);
  EXPECT_EQ(guard.calls[300], "stop");
  EXPECT_EQ(guard.calls[301], "start");
  EXPECT_EQ(guard.calls[302], "start");
  EXPECT_TRUE(guard.active);
  EXPECT_EQ(settings.getInt("SG.Active", -99), 1);
  EXPECT_EQ(settings.getInt("private.SG_finishTime", -99), -1);
}

// Finish times and the clock are compared as unsigned 32-bit numbers, so the comparison
// still holds once the clock has passed 2^31 seconds.
TEST(ServiceTimerSequenceTest, FinishTimeComparisonHoldsPastTheSignedRange) {
  ServiceDatabases databases;
  SettingsDatabase& settings = databases.settings();
  settings.setInt("private.DC_finishTime", 2147483000, true);
  settings.setInt("DC.Active", 0, true);
  runServiceTimerPass(settings, nullptr, static_cast<std::time_t>(2200000000));
  EXPECT_EQ(settings.getInt("private.DC_finishTime", -99), -1);
  EXPECT_EQ(settings.getInt("DC.Active", -99), 1);
}

}  // namespace
