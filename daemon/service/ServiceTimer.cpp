#include "service/ServiceTimer.h"

#include "foundation/ThreadName.h"
#include "protection/IOnAccessGuard.h"
#include "service/ServiceBody.h"
#include "service/OnAccessGuardChoice.h"
#include "settings/SettingsDatabase.h"

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

// Finish times are stored as 32-bit numbers and compared as unsigned ones.
bool finishTimePassed(int32_t finishTime, std::time_t now) {
  return static_cast<uint32_t>(finishTime) < static_cast<uint32_t>(now);
}

void runServiceTimer() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!serviceRunning.load()) return;
    runServiceTimerPass(*SettingsDatabase::instance(), activeAccessGuard, std::time(nullptr));
  }
}

}  // namespace

void runServiceTimerPass(SettingsDatabase& settings, IOnAccessGuard* guard, std::time_t now) {
  const int32_t deviceFinish = settings.getInt("private.DC_finishTime", 0);
  if (deviceFinish > 0 && finishTimePassed(deviceFinish, now)) {
    settings.setInt("private.DC_finishTime", -1, true);
    settings.setInt("DC.Active", 1, true);
  }
  if (guard == nullptr) return;

  const int32_t active = settings.getInt("SG.Active", 0);
  const int32_t guardFinish = settings.getInt("private.SG_finishTime", 0);
  if (guardFinish > 0 && active == 0) {
    if (finishTimePassed(guardFinish, now)) {
      settings.setInt("private.SG_finishTime", -1, true);
      settings.setInt("SG.Active", 1, true);
      guard->start();
    } else {
      guard->stop();
    }
    return;
  }
  if (active != 0)
    guard->start();
  else
    guard->stop();
}

void startServiceTimer() {
  // The first pass before the service says it is ready: a guard switched on (at a first start,
  // by the defaults just written) vets from then on.
  runServiceTimerPass(*SettingsDatabase::instance(), activeAccessGuard, std::time(nullptr));
  std::thread timer(runServiceTimer);
  setThreadName(timer.native_handle(), "serviceExceutionThread");
  timer.detach();
}
