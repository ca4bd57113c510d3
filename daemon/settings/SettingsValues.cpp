#include "settings/SettingsDatabase.h"

#include "foundation/Log.h"
#include "foundation/MutexLocker.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "settings/ServiceHooks.h"

#include <cstdio>
#include <cstring>
#include <mutex>

using namespace SettingsSql;

namespace {

constexpr std::string_view kLockSuffix = "__Lock";
constexpr std::string_view kParentSuffix = "__Parent";
constexpr size_t kPolicyNameLimit = 500;

std::string concat(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a).append(b);
  return s;
}

}  // namespace

// ---- Cache load and rewrite. ----

void SettingsDatabase::reloadCache() {
  if (cacheLoaded_) return;
  MutexLocker lock(&statementMutex_);
  if (!open_.load()) return;
  cache_.clear();
  sqlite3_stmt* s = statement(kConfigSelectAll);
  while (sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(s, 0);
    SettingValue value;
    value.type = sqlite3_column_int(s, 1);
    value.valueInt = sqlite3_column_int(s, 2);
    value.valueText = utf16ToWide(sqlite3_column_text16(s, 3));
    // A later row of the same name replaces an earlier one.
    cache_.insert_or_assign(std::string(name ? reinterpret_cast<const char*>(name) : ""), std::move(value));
  }
  cacheLoaded_ = true;
  cacheDirty_ = false;
}

// The teardown's last rewrite: the caller holds the cache lock exclusively and the statement
// mutex.
void SettingsDatabase::saveAll() {
  if (!cacheLoaded_ || !cacheDirty_ || !open_.load()) return;
  if (writeTable(cache_)) cacheDirty_ = false;
}

// A change's rewrite, called with the cache lock held exclusively; returns with it let go, or
// held again when the rewrite failed. The table is written from a copy of the cache, so that
// the scan threads, which read settings for every file, never wait for the disk. The statement
// mutex is taken before the cache lock is let go: rewrites reach the table in the order their
// copies were taken, and the last one written holds the latest values.
void SettingsDatabase::rewriteTable(std::unique_lock<SpreadSharedMutex>& cacheLock) {
  if (!cacheLoaded_ || !cacheDirty_ || !open_.load()) return;
  bool written = false;
  {
    MutexLocker statementLock(&statementMutex_);
    const Cache values = cache_;
    cacheDirty_ = false;
    cacheLock.unlock();
    written = writeTable(values);
  }
  if (!written) {
    // Taken again only once the statement mutex is let go, keeping the lock order. Another
    // thread's rewrite may have written everything meanwhile: the next change then only
    // writes the same values once more.
    cacheLock.lock();
    cacheDirty_ = true;
  }
}

// The caller holds the statement mutex, so that no statement of another thread falls into the
// transaction. A rewrite that fails is rolled back whole: the table keeps its last complete
// state, and the caller keeps the cache dirty, to be written by the next change.
bool SettingsDatabase::writeTable(const Cache& values) {
  std::vector<sqlite3_stmt*> used;
  auto run = [&](sqlite3_stmt* s) {
    used.push_back(s);
    return stepLogged(s);
  };
  if (!run(statement(kBegin))) return false;
  hook("configs2 begin");
  bool ok = run(statement(kConfigDeleteAll));
  hook("configs2 delete");
  for (auto it = values.begin(); ok && it != values.end(); ++it) {
    const SettingValue& value = it->second;
    sqlite3_stmt* s = nullptr;
    if (value.type == SettingValue::kInteger) {
      s = statement(kConfigInsertInt);
      sqlite3_bind_text(s, 1, it->first.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(s, 2, value.valueInt);
    } else if (value.type == SettingValue::kText) {
      s = statement(kConfigInsertText);
      sqlite3_bind_text(s, 1, it->first.c_str(), -1, SQLITE_TRANSIENT);
      std::string text = wideToUtf16(value.valueText);
      sqlite3_bind_text16(s, 2, text.data(), -1, SQLITE_TRANSIENT);
    } else {
      continue;
    }
    ok = run(s);
  }
  hook("configs2 inserts");
  if (ok) ok = run(statement(kEnd));
  if (!ok) {
    for (sqlite3_stmt* s : used) sqlite3_reset(s);
    sqlite3_exec(db_, kRollback, nullptr, nullptr, nullptr);
    return false;
  }
  hook("configs2 end");
  return true;
}

void SettingsDatabase::changed(std::unique_lock<SpreadSharedMutex>& cacheLock) {
  cacheDirty_ = true;
  if (deferDepth_ > 0 && deferringThread_ == std::this_thread::get_id()) return;
  rewriteTable(cacheLock);
}

std::shared_lock<SpreadSharedMutex> SettingsDatabase::sharedLoadedCache() {
  std::shared_lock lock(cacheMutex_);
  if (cacheLoaded_ || !open_.load(std::memory_order_acquire)) return lock;
  lock.unlock();
  {
    std::unique_lock exclusive(cacheMutex_);
    reloadCache();
  }
  lock.lock();
  return lock;
}

SettingsDatabase::DeferredRewrite::DeferredRewrite(SettingsDatabase& database) : database_(database) {
  std::unique_lock lock(database_.cacheMutex_);
  if (database_.deferDepth_ == 0) database_.deferringThread_ = std::this_thread::get_id();
  // A scope opened on another thread while one is active defers nothing of its own; it only
  // keeps the count balanced.
  ++database_.deferDepth_;
}

SettingsDatabase::DeferredRewrite::~DeferredRewrite() {
  std::unique_lock lock(database_.cacheMutex_);
  if (--database_.deferDepth_ == 0) {
    database_.deferringThread_ = std::thread::id();
    database_.rewriteTable(lock);
  }
}

// ---- Reads. ----

int32_t SettingsDatabase::getInt(std::string_view name, int32_t defaultValue) {
  std::shared_lock lock(cacheMutex_);
  auto it = cache_.find(name);
  return it != cache_.end() ? it->second.valueInt : defaultValue;
}

std::wstring SettingsDatabase::getText(std::string_view name, const std::wstring& defaultValue) {
  auto lock = sharedLoadedCache();
  auto it = cache_.find(name);
  return it != cache_.end() ? it->second.valueText : defaultValue;
}

std::string SettingsDatabase::getString(std::string_view name, const std::string& defaultValue) {
  return toUtf8(getText(name, fromUtf8(defaultValue)));
}

std::vector<ConfigEntry> SettingsDatabase::listEntries() {
  auto lock = sharedLoadedCache();
  std::vector<ConfigEntry> entries;
  entries.reserve(cache_.size());
  for (const auto& [name, value] : cache_)
    entries.push_back(ConfigEntry{name, value.type, value.valueInt, value.valueText});
  return entries;
}

bool SettingsDatabase::hasKey(std::string_view name) {
  auto lock = sharedLoadedCache();
  return cache_.find(name) != cache_.end();
}

nlohmann::json SettingsDatabase::getJsonArray(std::string_view name) {
  nlohmann::json value = nlohmann::json::parse(getString(name, "[]"), nullptr, false);
  return value.is_array() ? value : nlohmann::json::array();
}

nlohmann::json SettingsDatabase::getJsonObject(std::string_view name) {
  nlohmann::json value = nlohmann::json::parse(getString(name, "{}"), nullptr, false);
  return value.is_object() ? value : nlohmann::json::object();
}

std::string SettingsDatabase::getBinary(std::string_view name) {
  std::string hex = getString(name, "");
  if (hex.empty() || hex.size() % 2 != 0) return std::string();
  std::string bytes(hex.size() / 2, '\0');
  hexToBytes(bytes.data(), hex.c_str(), static_cast<int>(bytes.size()));
  return bytes;
}

int SettingsDatabase::getBinaryInto(std::string_view name, void* buffer, int size) {
  std::string bytes = getBinary(name);
  if (buffer == nullptr || size < 0 || bytes.size() > static_cast<size_t>(size)) return 0;
  memcpy(buffer, bytes.data(), bytes.size());
  return static_cast<int>(bytes.size());
}

// ---- Writes. ----

bool SettingsDatabase::setIntLocked(std::string_view name, int32_t value, bool overwrite) {
  auto it = cache_.find(name);
  if (it != cache_.end()) {
    if (!overwrite || it->second.valueInt == value) return false;
    it->second = SettingValue{SettingValue::kInteger, value, std::wstring()};
  } else {
    cache_.emplace(std::string(name), SettingValue{SettingValue::kInteger, value, std::wstring()});
  }
  return true;
}

bool SettingsDatabase::setTextLocked(std::string_view name, const std::wstring& value, bool overwrite) {
  auto it = cache_.find(name);
  if (it != cache_.end()) {
    if (!overwrite || it->second.valueText == value) return false;
    it->second = SettingValue{SettingValue::kText, 0, value};
  } else {
    cache_.emplace(std::string(name), SettingValue{SettingValue::kText, 0, value});
  }
  return true;
}

void SettingsDatabase::setInt(std::string_view name, int32_t value, bool overwrite) {
  std::unique_lock lock(cacheMutex_);
  reloadCache();
  if (setIntLocked(name, value, overwrite)) changed(lock);
}

void SettingsDatabase::setText(std::string_view name, const std::wstring& value, bool overwrite) {
  std::unique_lock lock(cacheMutex_);
  reloadCache();
  if (setTextLocked(name, value, overwrite)) changed(lock);
}

void SettingsDatabase::setString(std::string_view name, const std::string& value, bool overwrite) {
  setText(name, fromUtf8(value), overwrite);
}

void SettingsDatabase::setBinary(std::string_view name, const void* bytes, int count) {
  setString(name, toHexString(bytes, count), true);
}

void SettingsDatabase::save() {
  std::unique_lock lock(cacheMutex_);
  rewriteTable(lock);
}

void SettingsDatabase::applyEntries(const std::vector<ConfigEntry>& entries) {
  for (const ConfigEntry& entry : entries) {
    if (entry.type == SettingValue::kInteger)
      setInt(entry.name, entry.valueInt, true);
    else if (entry.type == SettingValue::kText)
      setText(entry.name, entry.valueText, true);
  }
}

bool SettingsDatabase::dropLockKeys() {
  std::unique_lock lock(cacheMutex_);
  reloadCache();
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->first.size() >= kLockSuffix.size() &&
        std::string_view(it->first).substr(it->first.size() - kLockSuffix.size()) == kLockSuffix)
      it = cache_.erase(it);
    else
      ++it;
  }
  cacheDirty_ = true;
  return true;
}

bool SettingsDatabase::removeKey(std::string_view name) {
  std::unique_lock lock(cacheMutex_);
  reloadCache();
  auto it = cache_.find(name);
  if (it == cache_.end()) return false;
  cache_.erase(it);
  cacheDirty_ = true;
  return true;
}

bool SettingsDatabase::restoreFromParent(std::string_view name) {
  std::unique_lock lock(cacheMutex_);
  reloadCache();
  auto parent = cache_.find(concat(name, kParentSuffix));
  if (parent == cache_.end()) return false;
  SettingValue copy = parent->second;
  cache_.insert_or_assign(std::string(name), std::move(copy));
  cacheDirty_ = true;
  return true;
}

// ---- Policy pass. ----

void applyParentPolicy(const char* name) { applyParentPolicy(*SettingsDatabase::instance(), name); }

void applyParentPolicy(SettingsDatabase& database, const char* name) {
  if (name != nullptr && strstr(name, "__") != nullptr) return;
  // Every look-up works on one snapshot, so that the changes of the pass do not feed back into it.
  const std::vector<ConfigEntry> entries = database.listEntries();
  std::map<std::string_view, const ConfigEntry*> snapshot;
  for (const ConfigEntry& entry : entries) snapshot.emplace(entry.name, &entry);

  int32_t autoPilot = 1;
  for (const ConfigEntry& entry : entries) {
    if (entry.name.find("__") != std::string::npos) continue;

    // The nearest lock up the dotted hierarchy decides, whether it locks or not.
    bool locked = false;
    std::string lockName;
    std::string copy = entry.name.substr(0, kPolicyNameLimit);
    while (!copy.empty()) {
      std::string candidate = concat(copy, kLockSuffix);
      auto lock = snapshot.find(candidate);
      if (lock != snapshot.end()) {
        locked = lock->second->valueInt != 0;
        lockName = std::move(candidate);
        break;
      }
      size_t dot = copy.rfind('.');
      copy.resize(dot == std::string::npos ? 0 : dot);
    }

    auto parentIt = snapshot.find(concat(entry.name, kParentSuffix));
    if (parentIt == snapshot.end()) continue;
    const ConfigEntry& parent = *parentIt->second;
    bool differs = (parent.type == SettingValue::kInteger && parent.valueInt != entry.valueInt) ||
                   (parent.type == SettingValue::kText && parent.valueText != entry.valueText);
    if (locked) {
      if (parent.type == SettingValue::kInteger && differs)
        database.setInt(entry.name, parent.valueInt, true);
      else if (parent.type == SettingValue::kText && differs)
        database.setText(entry.name, parent.valueText, true);
    } else if (differs) {
      autoPilot = 0;
    }
    if (!lockName.empty()) database.setInt(lockName, locked ? 1 : 0, true);
  }
  database.setInt("CC.AutoPilot", autoPilot, true);
  if (!accessGuardChosen.load()) {
    database.setInt("SG.Active", 0, true);
    fprintf(stderr, "%s | INFO  | There is not any solution for on-access guard!\n", logTimestamp());
  }
}
