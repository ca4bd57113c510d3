// The report kinds: which builder fills which field of a `reports` row, the settings that
// decide whether a report is made, and the totals that a finished scan adds up.
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/TextEncoding.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>

namespace {

// The builders fill fields from index 1 upward, as i[k] and w[k] go to the columns `ik` and `wk`.
// Fields a builder doesn't set keep the defaults of ReportRecord.
ReportRecord newRecord(int32_t type, int32_t subType) {
  ReportRecord record;
  record.type = type;
  record.subType = subType;
  return record;
}

// Serialises every read-add-write of the scan totals in the process, so that scans
// ending on several threads at once all count.
std::mutex& totalsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Adds in 64 bits and clamps, so a full counter stays at its limit instead of turning negative:
// 2147483000 + 1000 is stored as 2147483647. The caller must hold totalsMutex(), since reading and
// writing are two separate calls.
void addToTotal(SettingsDatabase& settings, const char* key, int64_t amount) {
  const int64_t sum = static_cast<int64_t>(settings.getInt(key, 0)) + amount;
  const int64_t clamped =
      std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  settings.setInt(key, static_cast<int32_t>(clamped), true);
}

}  // namespace

// The common end of the report builders: stamps the user, the machine identity and a fresh GUID
// into the record, then hands it to insert. With storeDate false the database supplies the time
// and record.date is ignored. An exception is logged and swallowed here, so a report that can't be
// written doesn't disturb the work it tells about.
void ReportDatabase::submit(ReportRecord& record, bool storeDate) {
  try {
    record.consoleUsername = getCurrentUserName();
    const ReportIdentity identity = identity_.current();
    record.firstMacAddress = identity.firstMacAddress;
    record.hddSerial = identity.hddSerial;
    uuid_t guid;
    uuid_generate(guid);
    std::memcpy(record.guid.data(), guid, record.guid.size());
    insert(record, storeDate);
  } catch (const std::exception& error) {
    logLine("ERROR", "### report not written: %s\n", error.what());
  }
}

void ReportDatabase::reportMalwareFound(SettingsDatabase& settings, const ThreatReport& report) {
  // A missing setting counts as 0, and the return comes before the last-malware settings are
  // touched, so switching this report off also leaves those as they were.
  if (settings.getInt("CC.Reporting.SG.malwareFound", 0) == 0) return;
  {
    SettingsDatabase::DeferredRewrite oneRewrite(settings);
    settings.setString("private.LastMalwareName", toUtf8(report.malwareName), true);
    settings.setInt("private.LastActionOnMalware", report.finalAction, true);
  }

  ReportRecord record = newRecord(report.reportType, 1);
  record.w[1] = report.malwareName;
  record.w[2] = report.filePath;
  record.w[3] = report.processUserName;
  record.w[4] = report.processExecutable;
  record.w[5] = findMountPointWide(report.filePath);
  record.w[6] = report.spareText1;
  record.w[7] = report.sha1;
  // This field carries a fixed dash, not a value from the report.
  record.w[8] = L"-";
  record.w[9] = report.spareText2;
  record.w[10] = report.spareText3;
  record.w[11] = report.archivePath;
  record.w[12] = report.archiveTypeName;
  record.w[13] = report.memberPath;
  record.i[1] = report.finalAction;
  record.i[2] = report.count;
  record.i[3] = report.taskId;
  record.i[4] = report.origin;
  record.i[5] = report.size;
  record.i[6] = report.spareNumber1;
  record.i[7] = report.accessTime;
  record.i[8] = report.modificationTime;
  record.i[9] = report.fileSize;
  record.i[10] = report.spareNumber2;
  record.i[11] = report.accessCode;
  record.i[12] = report.archiveDepth;
  submit(record, false);
}

void ReportDatabase::reportUpdate(const std::wstring& text, int32_t number) {
  ReportRecord record = newRecord(2, 3);
  record.w[1] = text;
  record.i[1] = number;
  submit(record, false);
}

void ReportDatabase::reportTextEvent(const std::wstring& first, const std::wstring& second, const std::wstring& third) {
  ReportRecord record = newRecord(2, 7);
  record.w[1] = first;
  record.w[2] = second;
  record.w[3] = third;
  record.i[1] = 1;
  submit(record, false);
}

// Shares i4 with reportServerDisconnected; only the subtype, 11 or 12, tells whether the seconds
// were spent apart or connected.
void ReportDatabase::reportServerConnected(int64_t secondsSinceLastDisconnect) {
  ReportRecord record = newRecord(2, 11);
  record.i[4] = secondsSinceLastDisconnect;
  submit(record, false);
}

void ReportDatabase::reportServerDisconnected(int64_t secondsConnected) {
  ReportRecord record = newRecord(2, 12);
  record.i[4] = secondsConnected;
  submit(record, false);
}

// Lite mode suppresses the report, and both reporting settings must be non-zero. As each is read
// with a default of 0, nothing is reported until both have been set.
void ReportDatabase::reportSettingsChange(SettingsDatabase& settings, int32_t subType, int32_t number,
                                          const std::wstring& text) {
  if (settings.getInt("Advanced.LiteMode.Enabled", 0) != 0) return;
  if (settings.getInt("CC.Reporting.User.enabled", 0) == 0) return;
  if (settings.getInt("CC.Reporting.User.ChangeInQuorvexSettings", 0) == 0) return;
  ReportRecord record = newRecord(2, subType);
  record.w[1] = text;
  record.i[1] = number;
  submit(record, false);
}

void ReportDatabase::reportScanStatistics(SettingsDatabase& settings, const std::wstring& requester, int32_t scanType,
                                          int32_t second, int32_t third, int64_t startTime, int64_t endTime,
                                          int32_t filesScanned, int32_t infectedFiles, int32_t taskId, int32_t origin) {
  {
    // Declared before oneRewrite and so destroyed after it: the deferred rewrite ends while other
    // scans are still kept out. The lock is gone before the report itself is written.
    std::lock_guard<std::mutex> lock(totalsMutex());
    SettingsDatabase::DeferredRewrite oneRewrite(settings);
    addToTotal(settings, "private.TotalScannedFiles", filesScanned);
    addToTotal(settings, "private.TotalMalwaresFound", infectedFiles);
    // Only scan type 2 moves the last-full-scan time, and it takes the time of this call, not
    // endTime.
    if (scanType == 2) {
      settings.setInt("private.LastFullScan", static_cast<int32_t>(time(nullptr)), true);
    }
  }
  ReportRecord record = newRecord(3, 1);
  record.w[1] = requester;
  record.w[2] = fromUtf8(std::to_string(taskId));
  record.i[1] = scanType;
  record.i[2] = second;
  record.i[3] = third;
  record.i[4] = startTime;
  record.i[5] = endTime;
  record.i[6] = filesScanned;
  record.i[7] = infectedFiles;
  record.i[8] = origin;
  submit(record, false);
}

// The caller's time is stored, not the moment of the insert, which is why submit gets storeDate
// true. It is narrowed to the 32 bits of record.date.
void ReportDatabase::reportDeviceEvent(const std::wstring& identifier, const std::wstring& displayName,
                                       int64_t deviceClass, int64_t bus, bool letIn, int64_t time) {
  ReportRecord record = newRecord(5, 2);
  record.w[2] = displayName;
  record.w[3] = identifier;
  record.i[1] = letIn ? 1 : 0;
  record.i[2] = deviceClass;
  record.i[3] = bus;
  record.date = static_cast<int32_t>(time);
  submit(record, true);
}
