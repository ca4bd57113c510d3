/*
 * Reads the kernel's module list into records, compares it by name with the list held from the
 * previous scan, and sends the newcomers and the departed as two batches. The constructor scans
 * first, then sets the first-start key, then starts the thread. After that the thread, a file
 * change and a refreshing getter all go through scan(), where the throttle drops calls that come
 * too soon and mutex_ lets one scan run at a time.
 */
#include "monitors/KernelModulesMonitor.h"

#include "cloud/EventPublisher.h"
#include "foundation/FileHelpers.h"
#include "foundation/Portability.h"
#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"
#include "settings/SettingsDatabase.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace {

constexpr EventCategory kCategoryEvent = 0;
constexpr EventObjectType kTypeModule = 1;
constexpr EventTrigger kTriggerLoad = 8;
constexpr EventTrigger kTriggerUnload = 9;
constexpr EventEngine kEngineKernelModulesMonitor = 22;

const char kStartedOnceBeforeKey[] = "Cloud.KernelModulesMonitor.StartedOnceBefore";

// Far above any real module list; a longer file is not the kernel's.
constexpr size_t kMaxListBytes = 8u << 20;

// The whole text must be one number that fits the type: "12k", an empty field, a lone "-" or an
// overflowing value all give 0, because from_chars reports an error or stops before the end.
template <class Number>
Number wholeNumber(std::string_view text, int base) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The whole file, or false when it cannot be opened or read to its end.
bool readModuleList(const std::string& path, std::string& text) {
  // O_NONBLOCK keeps the open from waiting if the path turns out to be a FIFO without a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  text.clear();
  char buffer[8192];
  bool ok = true;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // The size is checked before the append, so the text never grows past 8388608 bytes. On
    // failure it may hold part of the file, and the caller must not use it.
    if (got < 0 || text.size() + static_cast<size_t>(got) > kMaxListBytes) {
      ok = false;
      break;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return ok;
}

}  // namespace

bool parseKernelModuleLine(const std::string& line, KernelModuleRecord& record) {
  // The views point into `line`, and those not reached stay empty, which the conversions below
  // turn into 0 or an empty string. Words after the sixth are ignored.
  std::string_view fields[6];
  size_t count = 0;
  size_t position = 0;
  while (count < 6) {
    while (position < line.size() && isBlank(line[position])) ++position;
    if (position >= line.size()) break;
    const size_t start = position;
    while (position < line.size() && !isBlank(line[position])) ++position;
    fields[count++] = std::string_view(line).substr(start, position - start);
  }
  if (count == 0) return false;
  record.name = std::string(fields[0]);
  record.size = wholeNumber<uint32_t>(fields[1], 10);
  record.useCount = wholeNumber<int32_t>(fields[2], 10);
  record.users.clear();
  // The field "snd_hda,snd_timer," gives two users: the piece after the last comma is empty, which
  // ends the loop. A "-" stands for no users and is not stored.
  std::string_view users = fields[3];
  while (!users.empty()) {
    const size_t comma = users.find(',');
    const std::string_view piece = users.substr(0, comma);
    if (!piece.empty() && piece != "-") record.users.insert(std::string(piece));
    if (comma == std::string_view::npos) break;
    users.remove_prefix(comma + 1);
  }
  record.state = std::string(fields[4]);
  std::string_view address = fields[5];
  // from_chars takes no "0x" in base 16: it would stop at the 'x' after reading the 0, and the
  // address would come out as 0.
  if (address.size() >= 2 && address[0] == '0' && (address[1] == 'x' || address[1] == 'X')) address.remove_prefix(2);
  record.address = wholeNumber<uint64_t>(address, 16);
  return true;
}

KernelModulesMonitor& KernelModulesMonitor::instance() {
  static KernelModulesMonitor monitor;
  return monitor;
}

KernelModulesMonitor::KernelModulesMonitor(const KernelModulesMonitorOptions& options)
    : options_(options), throttle_(options.minimumInterval) {
  scan(true);
  // Must follow the scan, which reads this key: set earlier, it would make the very first start
  // look like a later one and suppress its load events.
  markStartedOnceBefore(settings(), kStartedOnceBeforeKey);
  if (options_.startThread) thread_.start("KernelModulesMonitor", options_.sleepInterval, [this] { threadPass(); });
}

// modulesPath_ is declared after thread_ and so is destroyed before it. Stopping here lets a
// running pass finish while the members it uses still exist.
KernelModulesMonitor::~KernelModulesMonitor() { stop(); }

void KernelModulesMonitor::stop() { thread_.stop(); }

SettingsDatabase* KernelModulesMonitor::settings() const {
  return options_.settings != nullptr ? options_.settings : SettingsDatabase::instance();
}

bool KernelModulesMonitor::resume() { return switchPause(paused_, false, mutex_); }

bool KernelModulesMonitor::pause() { return switchPause(paused_, true, mutex_); }

// Only the thread heeds the pause; a refreshing getter or a file change scans even while paused.
void KernelModulesMonitor::threadPass() {
  if (!paused_) scan(false);
}

bool KernelModulesMonitor::scan(bool initial) {
  if (!throttle_.due()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  // Returns without marking the throttle, so a failed read does not delay the next attempt.
  if (!readModuleList(systemPath(modulesPath_), text)) return false;
  std::vector<KernelModuleRecord> fresh;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    KernelModuleRecord record;
    if (parseKernelModuleLine(text.substr(start, end - start), record)) {
      record.scanTime = currentTime(kTimeSeconds);
      fresh.push_back(std::move(record));
    }
    start = end + 1;
  }

  // A list never filled (the file was unreadable at start) is filled as the start would have.
  const bool firstPass = initial || !throttle_.scannedOnce();
  std::vector<KernelModuleRecord> loaded;
  // On the first start ever, every listed module is sent as a load. With the key already set, the
  // first pass skips the comparison and just fills the list.
  if (!(firstPass && startedOnceBefore(settings(), kStartedOnceBeforeKey))) {
    // With modules_ holding a, b, c and a fresh list of b, c, d, `loaded` becomes d and modules_
    // shrinks to a. The callback for gone entries is empty because that leftover is itself the
    // unload batch.
    diffByKey(
        modules_, fresh, [](const KernelModuleRecord& a, const KernelModuleRecord& b) { return a.name == b.name; },
        [&](const KernelModuleRecord& record, const std::vector<KernelModuleRecord>&) { loaded.push_back(record); },
        [](const KernelModuleRecord&, const std::vector<KernelModuleRecord>&) {});
    // Both batches go out with mutex_ held, so a `publish` callback must not call getModules(),
    // pause() or resume(): the mutex is not recursive.
    publishModuleEvents(loaded, kTriggerLoad);
    publishModuleEvents(modules_, kTriggerUnload);
  }
  // Only now may the list be replaced, since until the unload batch is sent modules_ holds the
  // departed modules.
  modules_ = std::move(fresh);
  throttle_.markScanned();
  return true;
}

void KernelModulesMonitor::publishModuleEvents(const std::vector<KernelModuleRecord>& modules, int32_t code) {
  if (modules.empty()) return;
  EventHeader header = monitorEventHeader(kCategoryEvent, kTypeModule, code, kEngineKernelModulesMonitor);

  EventPublisher::ModuleList list;
  list.reserve(modules.size());
  // In an unload batch each time is that of the last scan that still saw the module; the header
  // carries the time of sending.
  for (const KernelModuleRecord& module : modules) list.emplace_back(fromUtf8(module.name), module.scanTime);
  // A kernel module has no known loading process.
  const ProcessInfo none;
  if (options_.publish) {
    options_.publish(header, none, list);
    return;
  }
  EventPublisher* client = publisherOr(options_.cloudClient);
  // Without a client the batch is dropped, not kept for later, as the caller replaces its list
  // regardless.
  if (client != nullptr) client->publishKernelModuleEvent(header, none, list);
}

bool KernelModulesMonitor::getModules(std::vector<KernelModuleRecord>* output, bool refresh) {
  // The scan runs before copyList locks mutex_, which scan() takes itself. Its result is ignored,
  // so a throttled or failed refresh still yields the list already held.
  return copyList(
      output, refresh, [this] { scan(false); }, mutex_, modules_);
}

void KernelModulesMonitor::onFileChanged(const std::string& path) {
  if (isWatchedPath(path)) scan(false);
}
