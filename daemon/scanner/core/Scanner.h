#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "scanner/core/BufferHit.h"
#include "scanner/core/DetectionList.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/rules/ScanExceptionList.h"
#include "scanner/core/ScanReportRecord.h"
#include "scanner/core/ScanStageTable.h"
#include "scanner/caches/CleanFileCache.h"
#include "scanner/core/ScannerHooks.h"
#include "scanner/core/SignatureDatabase.h"

// Codes of Scanner::scanFile.
constexpr int32_t kScanNoDatabase = 0;
constexpr int32_t kScanNotOpened = 2;
// The scan failed inside the scanner itself (the caller reports a scanner failure).
constexpr int32_t kScanFailed = 3;
constexpr int32_t kScanAnswered = 4;

// Verdicts of a FileScanResult besides those of the records.
constexpr uint8_t kVerdictArchiveUnknown = 4;
constexpr uint8_t kVerdictKnownClean = 5;

// Answer of the path-based entry points when nothing was scanned.
constexpr int32_t kNotScanned = 1;

// Settings of Scanner::scanFileByPath that go into its request.
struct ScanFileSettings {
  int32_t onAccessLevel = 3;
  int32_t level = 3;
  uint8_t noCache = 0;
  uint8_t noCacheQuery = 0;
  uint8_t archiveQuery = 0;
  uint8_t archiveMark = 0;
  uint64_t archiveKey64 = 0;
  uint32_t archiveKey32 = 0;
};

// One attachment result of Scanner::scanMimeMessageFile.
struct AttachmentScanResult {
  std::string index;  // the attachment's index as decimal text
  DetectionRecord record;
  int32_t answer = 0;
};

// The scanner module: the process-wide state every scan goes through. The current signature
// database is handed over by reference counting: scans take a reference under the module mutex
// (a pointer read and an increment) and never wait; a reload swaps the pointer and waits, on its
// own thread, until the last scan of the old generation has released it before destroying it.
namespace Scanner {

// Written by the one build that runs at a time.
extern std::atomic<int32_t> finalSignatureCount;
extern std::string remoteNativeRule;

// Start and stop (start-up and shut-down, single-threaded).
void setHooks(const ScannerHooks& hooks);
const ScannerHooks& hooks();
void setStageTable(const ScanStageTable& table);
const ScanStageTable& stageTable();
void begin(const wchar_t* dataDirectory);
void resetState();
void end();
void teardown();

// The data directory, always ending in '/'.
const std::wstring& dataDirectoryWide();
ScanExceptionList* exceptionList();

// Database hand-over.
void publishDatabase(SignatureDatabase* next);
SignatureDatabase* acquireDatabase();

// Holds one reference to the current database for its lifetime.
class DatabaseReference {
 public:
  DatabaseReference() : database_(acquireDatabase()) {}
  ~DatabaseReference() {
    if (database_) database_->release();
  }
  DatabaseReference(const DatabaseReference&) = delete;
  DatabaseReference& operator=(const DatabaseReference&) = delete;
  SignatureDatabase* get() const { return database_; }
  SignatureDatabase* operator->() const { return database_; }
  SignatureDatabase& operator*() const { return *database_; }
  explicit operator bool() const { return database_ != nullptr; }

 private:
  SignatureDatabase* database_;
};

// File scans.
int32_t scanFile(const FileScanRequest& request, FileScanResult& result);
int32_t scanByFileType(const FileScanRequest& request, int descriptor, SignatureDatabase& database,
                       FileScanResult& result, const std::string& cacheKey, ScanReportRecord& report);
int32_t scanScriptBuffer(const uint8_t* buffer, size_t length, const FileScanRequest& request, FileScanResult& result,
                         int32_t contentKind);
// The cache key of a request: options, level and the exception list's fingerprint.
std::string cacheKey(const FileScanRequest& request);

// Turns the engines' raw hits for one file into its answer (precedence, de-duplication, verdict
// and caching flags).
void collectDetections(const FileScanRequest& request, SignatureDatabase& database, FileScanResult& result,
                       const DetectionList& collected, DetectionList& finalList, int32_t level, std::wstring& log,
                       bool& shouldCache, DetectionList& whitelistHits, int32_t complete);

// Path-based entry points: 1 when nothing was scanned, else the result's verdict. With option
// bit 28 every detection goes to allDetections (when given), each flagged 0x8.
int32_t scanFileByPath(const std::wstring& path, DetectionRecord& out, uint32_t options, int32_t kind,
                       const std::atomic<int32_t>* stopFlag, const std::set<std::string>* enabledTypes,
                       const ScanFileSettings& settings, DetectionList* allDetections = nullptr);
int32_t scanFileSimple(const std::wstring& path, DetectionRecord& out, uint32_t options, int32_t kind,
                       const std::atomic<int32_t>* stopFlag, const std::set<std::string>* enabledTypes);
int32_t scanFileUnfiltered(const std::wstring& path, DetectionRecord& out, uint32_t options, int32_t kind,
                           const std::atomic<int32_t>* stopFlag);
int32_t scanHttpMessageFile(const std::wstring& path, DetectionRecord& out, uint32_t options, int32_t kind,
                            const std::atomic<int32_t>* stopFlag, const std::set<std::string>* enabledTypes);
int32_t scanMimeMessageFile(const std::wstring& path, std::vector<AttachmentScanResult>& results, uint32_t options,
                            int32_t kind, const std::atomic<int32_t>* stopFlag,
                            const std::set<std::string>* enabledTypes);

// Queries on the current database; each answers 0 when none is current.
int32_t scanRegistryBuffer(const uint8_t* buffer, size_t length, std::vector<BufferHit>& hits,
                           const std::atomic<int32_t>* stopFlag);
int32_t scanWmicBuffer(const uint8_t* buffer, size_t length, std::vector<BufferHit>& hits);
int32_t scanBufferSignatures(const uint8_t* buffer, size_t length, std::vector<BufferHit>& hits, bool bodyList);
int32_t registryPaths(std::vector<UnitPath>& paths);
int32_t wmicPaths(std::vector<UnitPath>& paths);
uint32_t applicationControlCategoryVersion();
int32_t scanRegistryPath(const wchar_t* path, bool check);

// Module values without the database.
int32_t signatureCount();
bool isReady();
// True while the current database holds signatures (not the empty one); generation then holds
// its number, the fts of the bundle it was built from.
bool signaturesInService(uint32_t* generation);
bool getRemoteNativeRule(std::string& rule);
void loadExceptions(const std::string& document, const PathExpander& pathExpander);
bool isNameExcepted(const std::wstring& name, bool onAccess);
bool isPathExcluded(std::wstring& path, bool onAccess);

}  // namespace Scanner

// Every pair of hex digits becomes one byte, high digit first; any other character (an odd
// last digit included) makes the whole result empty.
std::string hexStringToBytes(const std::string& text);
// The command line of a process from /proc, NUL bytes turned into blanks, cut as cutCommandLine
// (foundation/CommandLineText.h) says.
bool commandLineOfProcess(int32_t processId, std::wstring& commandLine);
