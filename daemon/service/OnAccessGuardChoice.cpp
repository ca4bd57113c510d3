#include "service/OnAccessGuardChoice.h"

#include "foundation/Log.h"
#include "foundation/UserLines.h"
#include "protection/FanotifyAccessGuard.h"
#include "protection/TIRNOnAccessGuard.h"
#include "scanner/core/Scanner.h"
#include "service/CleanJobs.h"
#include "service/FinalAction.h"
#include "service/ScanKinds.h"
#include "service/ScanRequest.h"
#include "settings/ServiceHooks.h"
#include "settings/SettingsDatabase.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <sys/stat.h>
#include <sys/utsname.h>

namespace {

constexpr size_t kMaxReleaseNumbers = 16;

// Handed to the guard by address, so it lives as long as the process.
AccessVerdictFn guardVerdictCallback = scanAccessEvent;

// While no usable signatures are in service the guard vets nothing: said once when it begins,
// then with the running count at most once an hour, and in total when vetting resumes.
constexpr auto kNotVettingLogPeriod = std::chrono::hours(1);
std::atomic<uint64_t> opensNotVetted{0};
std::mutex notVettingMutex;
std::atomic<bool> notVetting{false};
std::chrono::steady_clock::time_point notVettingLogged;

void noteOpenNotVetted() {
  const uint64_t count = ++opensNotVetted;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(notVettingMutex);
  if (!notVetting) {
    notVetting = true;
    notVettingLogged = now;
    std::fprintf(stderr,
                 "%s | ERROR | Guard is not vetting: no usable signatures, opens are let through unscanned "
                 "(%llu so far; status shows the running count)\n",
                 logTimestamp(), static_cast<unsigned long long>(count));
  } else if (now - notVettingLogged >= kNotVettingLogPeriod) {
    notVettingLogged = now;
    std::fprintf(stderr,
                 "%s | ERROR | Guard still not vetting (no usable signatures): %llu opens let through unscanned "
                 "so far\n",
                 logTimestamp(), static_cast<unsigned long long>(count));
  }
}

void noteVetting() {
  if (!notVetting.load()) return;
  std::lock_guard lock(notVettingMutex);
  if (!notVetting) return;
  notVetting = false;
  std::fprintf(stderr,
               "%s | INFO  | Guard vetting again: %llu opens were let through unscanned without usable "
               "signatures\n",
               logTimestamp(), static_cast<unsigned long long>(opensNotVetted.exchange(0)));
}

bool unameRelease(std::string& release) {
  utsname names{};
  if (uname(&names) != 0) return false;
  release = names.release;
  return true;
}

}  // namespace

std::vector<long> kernelReleaseNumbers(const std::string& release) {
  std::vector<long> numbers;
  const char* at = release.c_str();
  while (*at != '\0' && numbers.size() < kMaxReleaseNumbers) {
    if (!std::isdigit(static_cast<unsigned char>(*at))) {
      ++at;
      continue;
    }
    char* end = nullptr;
    numbers.push_back(std::strtol(at, &end, 10));
    at = end;
  }
  return numbers;
}

GuardChoiceEnvironment serviceGuardEnvironment() {
  GuardChoiceEnvironment environment;
  environment.kernelRelease = unameRelease;
  environment.kernelModuleGuard = [] { return static_cast<IOnAccessGuard*>(&TIRNOnAccessGuard::instance()); };
  environment.fanotifyGuard = [] {
    FanotifyAccessGuard& guard = FanotifyAccessGuard::instance();
    // Tests and benchmarks keep the guard on the file systems they made: a filesystem mark
    // on the machine's own would reach every process of the machine.
    guard.confineTo(SettingsDatabase::instance()->getString(kGuardedMountsSetting, ""));
    // Vetted without signatures an open would pass: files are vetted from the first ones on.
    guard.holdUntilReleased();
    return static_cast<IOnAccessGuard*>(&guard);
  };
  environment.startCleanJobs = [] { startCleanJobs([](CleanJobItem& item) { runFinalAction(item); }); };
  return environment;
}

IOnAccessGuard* activeAccessGuard = nullptr;

void chooseOnAccessGuard() {
  chooseOnAccessGuard(serviceGuardEnvironment());
  // The group kept across workers was taken over at the worker's start; another guard (or
  // none) has no use for its marks.
  if (dynamic_cast<FanotifyAccessGuard*>(activeAccessGuard) == nullptr) FanotifyAccessGuard::instance().relinquish();
}

void releaseAccessGuardHold() {
  if (auto* guard = dynamic_cast<FanotifyAccessGuard*>(activeAccessGuard)) guard->release();
}

bool guardNotVetting() {
  return activeAccessGuard != nullptr && activeAccessGuard->isActive() && !Scanner::signaturesInService(nullptr);
}

uint64_t guardOpensNotVetted() { return opensNotVetted.load(); }

void chooseOnAccessGuard(const GuardChoiceEnvironment& environment) {
  IOnAccessGuard*& current = environment.current ? *environment.current : activeAccessGuard;
  SettingsDatabase& settings = environment.settings ? *environment.settings : *SettingsDatabase::instance();

  if (current == nullptr) {
    struct stat marker;
    std::string release;
    if (stat(environment.kernelModuleMarker.c_str(), &marker) == 0) {
      std::fprintf(stderr, "%s | INFO  | Going to initializing TIRN mode on access guard...\n", logTimestamp());
      current = environment.kernelModuleGuard ? environment.kernelModuleGuard() : nullptr;
    } else if (environment.kernelRelease && environment.kernelRelease(release)) {
      const std::vector<long> numbers = kernelReleaseNumbers(release);
      const long major = numbers.size() > 0 ? numbers[0] : 0;
      const long minor = numbers.size() > 1 ? numbers[1] : 0;
      if (major > 3 || minor > 17)
        std::fprintf(stderr, "%s | INFO  | Going to initializing Fanotify mode on access guard...\n", logTimestamp());
      else
        std::fprintf(stderr,
                     "%s | INFO  | TIRN kernel module is NOT installed (kernel_ver<=3.18)! Force "
                     "continuing with Fanotify mode...\n",
                     logTimestamp());
      current = environment.fanotifyGuard ? environment.fanotifyGuard() : nullptr;
    }
    if (!environment.current) accessGuardChosen.store(current != nullptr);
    if (current == nullptr) {
      settings.setInt("private.SG.HasSupportedOnAccessSolution", 0, true);
      std::fprintf(stderr, "%s | INFO  | There is not any solution for on-access guard!\n", logTimestamp());
      return;
    }
  }

  std::fprintf(stderr, "%s | INFO  | Begin clean job.\n", logTimestamp());
  if (environment.startCleanJobs) environment.startCleanJobs();
  current->init(&guardVerdictCallback);
  if (settings.getInt("SG.Active", 0) != 0) {
    std::fprintf(stderr, "%s | INFO  | SG active\n", logTimestamp());
    current->start();
  }
}

int32_t scanAccessEvent(const AccessEvent& event) { return scanAccessEventWith(event, {}); }

int32_t scanAccessEventWith(const AccessEvent& event, const std::function<void(ScanRequest&)>& prepare) {
  // Over 12 KiB of text fields: kept off the guard worker's stack.
  auto request = std::make_unique<ScanRequest>();
  if (prepare) prepare(*request);
  // The scanner's own database decides, not a scanner a test put in its place.
  const bool scannerOfTheService = !request->fileScanner;
  if (event.descriptor >= 0) {
    // The guard holds the opened file: it is read through that descriptor, whatever its name
    // leads to by now.
    request->openedDescriptor = event.descriptor;
    request->afterAnswer = event.afterAnswer;
    // A name the request can't hold whole is shown cut and marked, so that no report,
    // exclusion or action takes it for another file's.
    if (event.path.size() < kScanPathCapacity)
      request->setPath(event.path);
    else
      request->setPath("(unverified) " + event.path.substr(0, kScanPathCapacity / 2));
  } else if (!request->setWholePath(event.path)) {
    // A path the request can't hold whole is let through unscanned, like any file that can't
    // be read.
    return 0;
  }
  // The opener is named whether or not its file can be vetted: process events do not wait for
  // signatures.
  request->setRequester(event.pid);
  if (scannerOfTheService) {
    if (!Scanner::signaturesInService(nullptr)) {
      noteOpenNotVetted();
      return 0;
    }
    noteVetting();
  }
  SettingsDatabase& settings = request->settings ? *request->settings : *SettingsDatabase::instance();
  request->type = kScanTypeGivenPaths;
  request->origin = kOriginOnAccess;
  request->taskId = 0;
  request->source = kCleanSourceOnAccess;
  request->accessKind = event.kind;
  request->readArchiveLimits(settings);
  DetectionRecord record;
  const int32_t result = request->scanFile(record, nullptr, nullptr);
  switch (result) {
    case kResultClean:
    case kResultNotScanned:
      return 0;
    case kResultInfected:
    case kVerdictArchiveUnknown:
      return 1;
    default:
      break;
  }
  // Every other result is let through, whatever the generic engines' action settings say.
  if ((record.tag & kGenericDetectionTag) != 0 && settings.getInt("SG.DefAct.Gen.Mode", 0) == 0) {
    // The file's owner decides how many such files there are to open; else the opener.
    struct stat opened {};
    const int32_t user = event.descriptor >= 0 && ::fstat(event.descriptor, &opened) == 0
                             ? static_cast<int32_t>(opened.st_uid)
                             : request->process.uid;
    logUserLine(user, "guard interactive", "INFO ", "Guard interactive mode, do noting.\n");
  }
  return 0;
}
