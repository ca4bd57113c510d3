// The choice, initialisation and start of the on-access guard at start-up.
#pragma once

#include "protection/IOnAccessGuard.h"

#include <functional>
#include <string>
#include <vector>

class SettingsDatabase;

// When set, the fanotify guard marks only mounts whose point begins with this text (a test or a
// benchmark confines its daemon to the file systems it made); unset or empty, every watched one.
constexpr const char* kGuardedMountsSetting = "private.SG.GuardedMounts";

// What the choice looks at and what it calls; the defaults are the machine's and the service's.
struct GuardChoiceEnvironment {
  // Present when the kernel modules are installed.
  std::string kernelModuleMarker = "/opt/quorvex/tirn/tirn";
  // The kernel release text; false when it cannot be read.
  std::function<bool(std::string&)> kernelRelease;
  // The process-wide guards; null when that guard is not available in this build.
  std::function<IOnAccessGuard*()> kernelModuleGuard;
  std::function<IOnAccessGuard*()> fanotifyGuard;
  std::function<void()> startCleanJobs;
  // Where the chosen guard is kept (the process-wide one when null).
  IOnAccessGuard** current = nullptr;
  SettingsDatabase* settings = nullptr;
};

// The on-access guard chosen at start-up; null when no guard could be made. Written once, by the
// choice, never again.
extern IOnAccessGuard* activeAccessGuard;

// The environment of the running service.
GuardChoiceEnvironment serviceGuardEnvironment();

// Chooses the guard once (a later call keeps it), starts the clean jobs, initialises the guard
// with the verdict callback and starts it when "SG.Active" is set. Without any guard the
// machine is marked as having no on-access solution and nothing is started.
void chooseOnAccessGuard();
void chooseOnAccessGuard(const GuardChoiceEnvironment& environment);

// The first signatures are in service (or known to be missing): the fanotify guard vets the opens
// it held for them from now on.
void releaseAccessGuardHold();
// True while the guard runs but vets nothing, for want of usable signatures; the opens it let
// through unscanned meanwhile.
bool guardNotVetting();
uint64_t guardOpensNotVetted();

// Up to 16 numbers of a kernel release text, in order ("3.10.0-957.el7" gives 3, 10, 0, 957, 7).
std::vector<long> kernelReleaseNumbers(const std::string& release);

struct ScanRequest;

// The verdict function of the guards: scans the accessed file as an on-access scan and answers
// 1 (block) when the result is infected or the scanner's archive-unknown answer, else 0; a scan
// that fails never blocks.
int32_t scanAccessEvent(const AccessEvent& event);
// The same with the request's seams (settings, file scanner) set by `prepare` before it is
// filled.
int32_t scanAccessEventWith(const AccessEvent& event, const std::function<void(ScanRequest&)>& prepare);
