#pragma once

#include "settings/ConfigEntry.h"
#include "settings/SettingValue.h"
#include "settings/SettingsStatements.h"
#include "settings/SpreadSharedMutex.h"

#include <pthread.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// The settings database "vexo_001.dat": every configuration value of the daemon under a dotted
// name (table `configs2`, served from an in-memory cache), and the feature tables. One
// connection, and every statement prepared once at open. Nothing here throws: while the
// database is not open every table operation gives a fixed result, and a failed statement is
// reported on standard error.
//
// Locks: the cache lock (a reader-writer lock, so that the many readers of a setting never wait
// for each other, nor share a cache line) is always taken before the statement mutex, never the
// other way round.
class SettingsDatabase {
public:
    static SettingsDatabase* instance();

    SettingsDatabase();
    ~SettingsDatabase();
    SettingsDatabase(const SettingsDatabase&) = delete;
    SettingsDatabase& operator=(const SettingsDatabase&) = delete;

    // Opens (creating when missing) and upgrades the file; success shows as isOpen() and the
    // line "Global database initialized.". Does nothing when already open.
    void open(const std::string& path);
    void open(const char* path);
    // Finalizes every statement and closes the connection; nothing when not open.
    void close();
    bool isOpen() const { return open_.load(std::memory_order_acquire); }
    const std::string& path() const { return path_; }

    // ---- Values. Reads answer from the cache; every change rewrites `configs2` at once. ----

    // The entry's number whatever its type, or the default. Never loads the cache, so before
    // the first load it answers the default for every name.
    int32_t getInt(std::string_view name, int32_t defaultValue);
    // The entry's text whatever its type, or the default; loads the cache.
    std::wstring getText(std::string_view name, const std::wstring& defaultValue);
    // getText through UTF-8.
    std::string getString(std::string_view name, const std::string& defaultValue);
    // With overwrite off a present name is left alone; with it on, an equal value (number for
    // setInt, text for setText; the type is not compared) is left alone too.
    void setInt(std::string_view name, int32_t value, bool overwrite);
    void setText(std::string_view name, const std::wstring& value, bool overwrite);
    void setString(std::string_view name, const std::string& value, bool overwrite);
    // Writes the cache to the table when it differs from it.
    void save();
    // One item per entry, in name order (loads the cache).
    std::vector<ConfigEntry> listEntries();
    // Type 1 through setInt, type 2 through setText, both with overwrite; other types skipped.
    void applyEntries(const std::vector<ConfigEntry>& entries);
    // Drops every entry whose name ends with "__Lock" from the cache; the table follows with
    // the next change. Always true.
    bool dropLockKeys();

    bool hasKey(std::string_view name);
    // Removes the entry (cache only, until the next change); true when there was one.
    bool removeKey(std::string_view name);
    // Copies name + "__Parent" over name (cache only); false when there is no parent entry.
    bool restoreFromParent(std::string_view name);
    // The text parsed as JSON; an empty array / object when it holds no array / object.
    nlohmann::json getJsonArray(std::string_view name);
    nlohmann::json getJsonObject(std::string_view name);
    // The text decoded from hex digits; nothing for an empty text or one of odd length.
    std::string getBinary(std::string_view name);
    // getBinary copied into the buffer; 0 and nothing copied when it does not fit.
    int getBinaryInto(std::string_view name, void* buffer, int size);
    // The bytes as upper-case hex digits, stored with overwrite.
    void setBinary(std::string_view name, const void* bytes, int count);

    // While one of these lives, the changing sets made on its thread update the cache at once
    // but leave the rewrite of `configs2` to the end of the outermost scope, which writes the
    // table once. Other threads see every change in the cache as it is made.
    class DeferredRewrite {
    public:
        explicit DeferredRewrite(SettingsDatabase& database);
        ~DeferredRewrite();
        DeferredRewrite(const DeferredRewrite&) = delete;
        DeferredRewrite& operator=(const DeferredRewrite&) = delete;

    private:
        SettingsDatabase& database_;
    };

    // Crash-test seam: when set, called after every write step of the open (each statement of
    // its scripts, the conversion) and at the steps of a rewrite of `configs2`, so that a test
    // can end the process at each of them. Never set by the daemon.
    static void (*writeStepHook)(const char* step);

private:
    using Cache = std::map<std::string, SettingValue, std::less<>>;

    // ---- Open steps. ----
    bool openConnection(const char* vfsName);
    void closeConnection();
    bool execScript(const char* script);
    // The script between "BEGIN TRANSACTION ;" and its commit, rolled back when a piece fails.
    bool execScriptAtomic(const char* script);
    bool checkIntegrity();
    int readVersion();
    bool updateSchema(int version);
    void upgradeToVersion2();
    bool prepareStatements();
    void protectFiles();

    // ---- Values; the callers hold the cache lock exclusively. ----
    void reloadCache();
    void saveAll();
    void saveAllWithStatementMutex();
    void changed();
    bool setIntLocked(std::string_view name, int32_t value, bool overwrite);
    bool setTextLocked(std::string_view name, const std::wstring& value, bool overwrite);
    // Loads the cache when needed; gives the lock back held shared with a loaded cache or the
    // database not open.
    std::shared_lock<SpreadSharedMutex> sharedLoadedCache();

    // ---- Helpers for the table operations. ----
    sqlite3_stmt* statement(SettingsSql::Statement which);
    bool stepDone(sqlite3_stmt* statement);
    void logSqliteError();
    static void hook(const char* step);

    pthread_mutex_t statementMutex_ = PTHREAD_MUTEX_INITIALIZER;
    SpreadSharedMutex cacheMutex_;
    std::string path_;
    std::atomic<bool> open_{false};
    Cache cache_;
    bool cacheLoaded_ = false;
    bool cacheDirty_ = false;
    int deferDepth_ = 0;
    std::thread::id deferringThread_;
    sqlite3* db_ = nullptr;
    std::array<sqlite3_stmt*, SettingsSql::kStatementCount> statements_{};
};

// The policy pass: every locked setting takes its parent value, `CC.AutoPilot` says whether
// the unlocked ones still follow the policy, and `SG.Active` is switched off when the service
// found no on-access guard. Does nothing for a name that contains "__".
void applyParentPolicy(const char* name);
void applyParentPolicy(SettingsDatabase& database, const char* name);
