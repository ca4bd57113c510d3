#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "foundation/CommandLineText.h"
#include "foundation/Log.h"
#include "foundation/LogThrottle.h"
#include "foundation/TextEncoding.h"
#include "foundation/VlPerfMon.h"
#include "scanner/rules/ScanExceptionList.h"
#include "scanner/core/Scanner.h"

namespace {

// Guards reading and replacing the current-database pointer, nothing else. The pointer itself is
// atomic only so that isReady may read it without the lock.
std::mutex moduleMutex;
std::atomic<SignatureDatabase*> current{nullptr};

// Written during start-up and shut-down only, read without a lock.
std::wstring dataDirectory;
ScannerHooks scannerHooks;
ScanStageTable stages;
std::unique_ptr<ScanExceptionList> exceptions;

}  // namespace

SignatureDatabase::SignatureDatabase() = default;

SignatureDatabase::~SignatureDatabase() {
  // Field order, as the generation was built.
  malwareFlags.reset();
  fileTypeRules.reset();
  nameCache.reset();
  for (UnitOwner<void>& held : units) held.reset();
  signatureConfig.reset();
}

void SignatureDatabase::release() {
  if (inUse.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The publisher may destroy the database as soon as it sees the flag, so the notification is
  // made under the lock and nothing is touched after the unlock.
  std::lock_guard<std::mutex> lock(releasedMutex_);
  released_ = 1;
  releasedCondition_.notify_all();
}

void SignatureDatabase::waitUntilReleased() {
  std::unique_lock<std::mutex> lock(releasedMutex_);
  releasedCondition_.wait(lock, [this] { return released_ != 0; });
}

namespace Scanner {

std::atomic<int32_t> finalSignatureCount{0};
std::string remoteNativeRule;

void setHooks(const ScannerHooks& hooks) { scannerHooks = hooks; }
const ScannerHooks& hooks() { return scannerHooks; }
void setStageTable(const ScanStageTable& table) { stages = table; }
const ScanStageTable& stageTable() { return stages; }

void begin(const wchar_t* directory) {
  debugTraceWide(L"Begin Scanner\n");
  dataDirectory = directory ? directory : L"/etc/vexo/";
  if (dataDirectory.empty() || dataDirectory.back() != L'/') dataDirectory += L'/';
  resetState();
}

void resetState() {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  {
    std::lock_guard<std::mutex> lock(moduleMutex);
    current.store(nullptr);
  }
  exceptions = std::make_unique<ScanExceptionList>();
}

void end() {
  debugTraceWide(L"Going to end scanner\n");
  teardown();
  debugTraceWide(L"End Scanner\n");
}

void teardown() {
  publishDatabase(nullptr);
  exceptions.reset();
}

const std::wstring& dataDirectoryWide() { return dataDirectory; }
ScanExceptionList* exceptionList() { return exceptions.get(); }

void publishDatabase(SignatureDatabase* next) {
  SignatureDatabase* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(moduleMutex);
    previous = current.exchange(next);
  }
  if (!previous) return;
  // Drops the reference that stood for being current; the last user, this thread or a scan,
  // wakes the wait below. Scans never wait here: only the publisher does.
  previous->release();
  previous->waitUntilReleased();
  delete previous;
}

SignatureDatabase* acquireDatabase() {
  std::lock_guard<std::mutex> lock(moduleMutex);
  SignatureDatabase* database = current.load();
  if (database) database->inUse.fetch_add(1, std::memory_order_acq_rel);
  return database;
}

namespace {

// Runs one query on the current database; the not-ready answer when none is current or the layer
// that serves it isn't there, and nothing thrown leaves it.
template <class Work>
int32_t onDatabase(Work work) {
  DatabaseReference database;
  if (!database) return 0;
  try {
    return work(*database.get());
  } catch (...) {
    debugTrace("Scanner: query failed\n");
    return 0;
  }
}

}  // namespace

int32_t scanRegistryBuffer(const uint8_t* buffer, size_t length, std::vector<BufferHit>& hits,
                           const std::atomic<int32_t>* stopFlag) {
  return onDatabase([&](SignatureDatabase& database) {
    if (!stages.registryBuffer) return 0;
    const std::atomic<int32_t> never{0};
    hits = stages.registryBuffer(database, buffer, length, stopFlag ? *stopFlag : never);
    return 1;
  });
}

int32_t scanWmicBuffer(const uint8_t* buffer, size_t length, std::vector<BufferHit>& hits) {
  return onDatabase([&](SignatureDatabase& database) {
    if (!stages.wmicBuffer) return 0;
    hits = stages.wmicBuffer(database, buffer, length);
    return 1;
  });
}

int32_t scanBufferSignatures(const uint8_t* buffer, size_t length, std::vector<BufferHit>& hits, bool bodyList) {
  return onDatabase([&](SignatureDatabase& database) {
    if (!stages.signatureBuffer) return 0;
    hits = stages.signatureBuffer(database, buffer, length, bodyList);
    return 1;
  });
}

int32_t registryPaths(std::vector<UnitPath>& paths) {
  return onDatabase([&](SignatureDatabase& database) {
    if (!stages.registryPaths) return 0;
    paths = stages.registryPaths(database);
    return 1;
  });
}

int32_t wmicPaths(std::vector<UnitPath>& paths) {
  return onDatabase([&](SignatureDatabase& database) {
    if (!stages.wmicPaths) return 0;
    paths = stages.wmicPaths(database);
    return 1;
  });
}

uint32_t applicationControlCategoryVersion() {
  uint32_t version = 0;
  onDatabase([&](SignatureDatabase& database) {
    if (stages.applicationControlCategoryVersion) version = stages.applicationControlCategoryVersion(database);
    return 0;
  });
  return version;
}

int32_t scanRegistryPath(const wchar_t* path, bool check) {
  if (!path || !check || std::wstring_view(path).starts_with(L"\\REGISTRY\\A\\")) return 4;
  DatabaseReference database;
  return database ? 4 : 0;
}

int32_t signatureCount() { return finalSignatureCount.load(); }

bool isReady() { return current.load() != nullptr; }

bool signaturesInService(uint32_t* generation) {
  std::lock_guard<std::mutex> lock(moduleMutex);
  const SignatureDatabase* database = current.load();
  if (!database || !database->holdsSignatures) return false;
  if (generation) *generation = database->generation;
  return true;
}

bool getRemoteNativeRule(std::string& rule) {
  rule = remoteNativeRule;
  return !rule.empty();
}

void loadExceptions(const std::string& document, const PathExpander& pathExpander) {
  if (exceptions) exceptions->load(document, pathExpander);
}

bool isNameExcepted(const std::wstring& name, bool onAccess) {
  return exceptions && exceptions->isNameExcepted(name, onAccess);
}

bool isPathExcluded(std::wstring& path, bool onAccess) {
  if (!exceptions) return false;
  VlPerformance::ScopeTimer timer =
      VlPerformance::VlPerfMon::GetInstance().StartScopeTimer("Scanner.Scan.ExcludeCheck");
  for (wchar_t& c : path) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  const bool excepted = exceptions->isPathExcepted(path, onAccess);
  if (excepted) VlPerformance::VlPerfMon::GetInstance().AddHitCount("Scanner.Scan.PathExclude", 1);
  return excepted;
}

}  // namespace Scanner

std::string hexStringToBytes(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
    if (high < 0 || low < 0) return std::string();
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

bool commandLineOfProcess(int32_t processId, std::wstring& commandLine) {
  const std::string path = "/proc/" + std::to_string(processId) + "/cmdline";
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    // A detection handled after its writer has ended lands here every time: a user's flood of
    // short-lived writers must not fill the trace, so the line comes once a second with a count.
    static LogThrottle endedProcessLines;
    std::uint64_t heldBack = 0;
    if (endedProcessLines.admit("cmdline", &heldBack))
      debugTrace("@GetCommandLineOfProcess faild to open pid file of %d%s", processId, heldBackNote(heldBack).c_str());
    return false;
  }
  // Only what is kept is read: any user chooses how long their arguments are.
  std::string line;
  int c;
  while (line.size() <= kCommandLineKeep && (c = std::fgetc(file.get())) != EOF && c != '\n')
    line += c == 0 ? ' ' : static_cast<char>(c);
  commandLine = fromUtf8(cutCommandLine(std::move(line)));
  return true;
}
