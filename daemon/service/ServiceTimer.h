// The timer thread "serviceExceutionThread": once a second it ends timed disabling of device
// control and of the on-access guard, and keeps the guard's state in step with "SG.Active".
#pragma once

#include <ctime>

class IOnAccessGuard;
class SettingsDatabase;

// Starts the detached thread; it runs while the service's running flag is set.
void startServiceTimer();

// One pass of the timer at the time now (seconds since the epoch); the guard may be null.
void runServiceTimerPass(SettingsDatabase& settings, IOnAccessGuard* guard, std::time_t now);
