#include "monitors/ProcessGuids.h"

#include "foundation/CommandLineText.h"
#include "foundation/FileHelpers.h"
#include "foundation/JsonMembers.h"
#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "settings/SettingsDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

namespace {

std::string dumpLine(const nlohmann::json& value) {
  // Bytes that are not UTF-8 cannot go into a JSON text as they are; they are replaced
  // rather than making the line (and the GUID's persistence) fail.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

ProcessGuidTable::ProcessGuidTable(std::string filePath, SettingsDatabase* settings)
    : filePath_(std::move(filePath)), settings_(settings) {}

ProcessGuidTable& ProcessGuidTable::processWide() {
  static ProcessGuidTable table;
  return table;
}

bool ProcessGuidTable::KeyLess::operator()(const ProcessRecord& a, const ProcessRecord& b) const {
  if (a.pid != b.pid) return a.pid < b.pid;
  if (a.startTime != b.startTime) return a.startTime < b.startTime;
  return a.exePath < b.exePath;
}

std::string ProcessGuidTable::filePath() const {
  return filePath_.empty() ? toUtf8(dataDirectory) + kProcessGuidsFileName : filePath_;
}

SettingsDatabase* ProcessGuidTable::settings() const {
  return settings_ != nullptr ? settings_ : SettingsDatabase::instance();
}

size_t ProcessGuidTable::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

bool ProcessGuidTable::getProcessGuid(const ProcessRecord& record, std::string* guid) {
  if (guid == nullptr) return false;
  guid->clear();
  if (record.pid < 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(record);
  if (found != entries_.end()) {
    *guid = found->second.guid;
    return true;
  }
  *guid = newUuidString();
  // The key's facts only: a process's socket list, as long as the descriptors it chooses to
  // hold, would be kept here for as long as it runs.
  ProcessRecord key = record;
  key.socketInodes = std::vector<uint64_t>();
  appendLine(key, *guid);
  entries_.emplace(std::move(key), Entry{*guid, nextSequence_++});
  return true;
}

bool ProcessGuidTable::findProcessByGuid(const std::string& guid, ProcessRecord* record) {
  if (record == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, entry] : entries_) {
    if (entry.guid == guid) {
      *record = key;
      return true;
    }
  }
  return false;
}

void ProcessGuidTable::appendLine(const ProcessRecord& record, const std::string& guid) {
  const std::string line = dumpLine(processGuidToJson(record, guid));
  // Kept open between lines: every short-lived process adds one, and opening the file by its
  // path each time cost more than the write. A file that lost its name since (rewritten by a
  // prune, deleted at a load or by hand) or a data directory that moved is opened anew.
  const std::string path = filePath();
  struct stat held {};
  if (!appendFd_.valid() || appendPath_ != path || fstat(appendFd_.get(), &held) != 0 || held.st_nlink == 0) {
    appendFd_.reset(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    appendPath_ = path;
    if (!appendFd_.valid()) {
      std::fprintf(stderr, "Error: %s", std::strerror(errno));
      return;
    }
  }
  writeAll(appendFd_.get(), line);
}

bool ProcessGuidTable::rewriteFile() {
  std::vector<std::pair<uint64_t, std::string>> lines;
  lines.reserve(entries_.size());
  for (const auto& [key, entry] : entries_)
    lines.emplace_back(entry.sequence, dumpLine(processGuidToJson(key, entry.guid)));
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line.second;

  // A reader (the next start) sees the old file or the new one, never half of either.
  const std::string target = filePath();
  const std::string temporary = target + ".tmp";
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "Error: %s", std::strerror(errno));
    return false;
  }
  const bool written = writeAll(fd, text) && fsync(fd) == 0;
  close(fd);
  if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

void ProcessGuidTable::prune(const std::vector<ProcessRecord>& live) {
  std::vector<int32_t> pids;
  pids.reserve(live.size());
  for (const ProcessRecord& record : live) pids.push_back(record.pid);
  std::sort(pids.begin(), pids.end());
  std::lock_guard<std::mutex> lock(mutex_);
  bool erased = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!std::binary_search(pids.begin(), pids.end(), it->first.pid)) {
      it = entries_.erase(it);
      erased = true;
    } else {
      ++it;
    }
  }
  if (erased) rewriteFile();
}

void ProcessGuidTable::load() {
  SettingsDatabase* store = settings();
  const std::string path = filePath();
  if (!isRegularFile(path)) {
    store->setInt(kLastProcessGuidsLoadKey, static_cast<int32_t>(now()), true);
    return;
  }
  const int64_t last = store->getInt(kLastProcessGuidsLoadKey, 0);
  struct sysinfo facts {};
  bool bootKnown = sysinfo(&facts) == 0;
  if (!bootKnown) std::fprintf(stderr, "%s | ERROR | Couldnt retrive system information\n", logTimestamp());
  const int64_t boot = now() - (bootKnown ? static_cast<int64_t>(facts.uptime) : 0);
  // Without a boot time the file cannot be shown to be this boot's: GUIDs of another boot
  // would be handed to unrelated processes, so it counts as stale.
  if (!bootKnown || last < boot) {
    unlink(path.c_str());
    store->setInt(kLastProcessGuidsLoadKey, static_cast<int32_t>(now()), true);
    return;
  }
  std::ifstream file(path);
  if (!file) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::string line; std::getline(file, line);) {
    const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object()) continue;
    const ProcessRecord record = processRecordFromJson(value);
    if (entries_.count(record) == 0)
      entries_.emplace(record, Entry{stringMember(value, "processGuid"), nextSequence_++});
  }
  store->setInt(kLastProcessGuidsLoadKey, static_cast<int32_t>(now()), true);
}

nlohmann::json processGuidToJson(const ProcessRecord& record, const std::string& guid) {
  nlohmann::json object = nlohmann::json::object();
  object["cmdline"] = record.commandLine;
  object["pid"] = static_cast<int64_t>(record.pid);
  object["ppid"] = static_cast<int64_t>(record.ppid);
  object["procCwd"] = record.cwd;
  object["procExe"] = record.exePath;
  object["processGuid"] = guid;
  object["starttime_ctime"] = record.startTime;
  return object;
}

ProcessRecord processRecordFromJson(const nlohmann::json& value) {
  ProcessRecord record;
  if (!value.is_object()) return record;
  record.pid = static_cast<int32_t>(int64Member(value, "pid"));
  record.ppid = static_cast<int32_t>(int64Member(value, "ppid"));
  record.exePath = stringMember(value, "procExe");
  // A file an earlier build wrote may hold whole command lines of any length.
  record.commandLine = cutCommandLine(stringMember(value, "cmdline"));
  record.cwd = stringMember(value, "procCwd");
  record.startTime = int64Member(value, "starttime_ctime");
  return record;
}

bool getProcessGuid(const ProcessRecord& record, std::string* guid) {
  return ProcessGuidTable::processWide().getProcessGuid(record, guid);
}

bool findProcessByGuid(const std::string& guid, ProcessRecord* record) {
  return ProcessGuidTable::processWide().findProcessByGuid(guid, record);
}

void loadProcessGuids() { ProcessGuidTable::processWide().load(); }
