#include "service/ManualScan.h"

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/UserLines.h"
#include "foundation/TextEncoding.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"
#include "service/ScanKinds.h"
#include "service/ThreatReporter.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

constexpr size_t kMaxVerdictNameBytes = 4086;

}  // namespace

void sendScanProgress(ScanRequest& request, int32_t result, const DetectionRecord& detection, void* context) {
  auto* sink = static_cast<ScanProgressSink*>(context);
  ControlMessage& record = *sink->record;
  if (!sink->cleared) {
    std::memset(&record, 0, sizeof record);
    sink->cleared = true;
  } else {
    std::memset(&record, 0, offsetof(ControlMessage, payload) + sizeof(ScanProgressReply));
  }
  record.type = kManualScanReply;
  ScanProgressReply& progress = record.payload.scanProgress;
  progress.state = kScanStateFile;
  progress.result = result;
  std::memcpy(progress.path, request.path, std::min(sizeof progress.path, sizeof request.path));
  progress.path[sizeof progress.path - 1] = '\0';
  const std::string name = toUtf8(std::wstring(detection.nameView()));
  std::memcpy(progress.malwareName, name.data(), std::min(name.size(), kMaxVerdictNameBytes));
  progress.percent = detection.score;
  std::memcpy(progress.actionNote, request.actionNote.data(),
              std::min(request.actionNote.size(), sizeof progress.actionNote - 1));
  // Everything past the progress fields is zero: the first record cleared it whole.
  if (!(*sink->send)(record, offsetof(ControlMessage, payload) + sizeof(ScanProgressReply))) request.stop = 1;
}

void handleManualScan(const ControlMessage& request, const PeerCredentials& peer, ControlMessage& reply,
                      const ControlSender& send, const ManualScanContext& context) {
  const ManualScanRequest& asked = request.payload.manualScan;
  logLine("INFO ", "Going to manual scan %s\n", asked.path);
  const std::time_t started = std::time(nullptr);
  SettingsDatabase& settings = context.settings ? *context.settings : *SettingsDatabase::instance();

  auto scan = std::make_unique<ScanRequest>();
  scan->type = kScanTypeGivenPaths;
  scan->origin = kOriginControlSocket;
  scan->taskId = 0;
  scan->source = kCleanSourceControlSocket;
  scan->readArchiveLimits(settings);
  scan->scanThreads = scanThreadCount();
  // The kernel's word on who asked, never the process id the request carries.
  scan->setRequester(peer.pid);
  // Root's own scans are never held back in the log; anyone else's count as that user's lines.
  scan->lineUser = peer.uid == 0 ? kRootAsked : static_cast<int32_t>(peer.uid);
  scan->setPath(asked.path);
  if (context.settings) scan->settings = context.settings;
  if (context.prepare) context.prepare(*scan);

  // The progress records are built in the connection's reply record: no megabyte is
  // allocated, and only the first record clears it whole.
  ScanProgressSink sink{&send, &reply};
  scan->scanPath(sendScanProgress, &sink);

  const std::time_t ended = std::time(nullptr);
  ReportDatabase& reports = context.reports ? *context.reports : *ReportDatabase::instance();
  reports.reportScanStatistics(settings, userNameOfUid(static_cast<int32_t>(peer.uid)), kScanTypeGivenPaths, 1, 0,
                               started, ended, scan->scannedCount, scan->infectedCount, 0, scan->origin);

  // After the progress records only their own part of the record holds anything.
  std::memset(&reply, 0, sink.cleared ? offsetof(ControlMessage, payload) + sizeof(ScanProgressReply) : sizeof reply);
  reply.type = kManualScanReply;
  reply.payload.scanProgress.state = kScanStateEnd;
  reply.payload.scanProgress.totalScanned = scan->scannedCount;
  reply.payload.scanProgress.totalInfected = scan->infectedCount;
}
