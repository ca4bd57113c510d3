// The manual scan of the control socket: one progress record per scanned file, then the end
// record with the counts.
#pragma once

#include "service/ControlServer.h"
#include "service/ScanRequest.h"

#include <functional>

class ReportDatabase;

// Where the progress records go: the connection's sender and a record buffer to fill (over a
// megabyte, so never on a stack).
struct ScanProgressSink {
  const ControlSender* send = nullptr;
  ControlMessage* record = nullptr;
  // Set once the whole record has been zeroed; later records only clear what a progress
  // record writes, the rest of the megabyte stays zero.
  bool cleared = false;
};

// The control socket's progress callback; context is a ScanProgressSink. A failed send (the
// client is gone) stops the scan.
void sendScanProgress(ScanRequest& request, int32_t result, const DetectionRecord& record, void* context);

// What the manual scan uses besides the request; empty members take the service's own.
struct ManualScanContext {
  SettingsDatabase* settings = nullptr;
  ReportDatabase* reports = nullptr;
  // Lets tests put their seams into the request before the walk.
  std::function<void(ScanRequest&)> prepare;
};

// Scans the requested path, streaming progress records through send, records the scan
// statistics and leaves the end record (type 1, status 3, the counts) in reply for the
// connection to send.
void handleManualScan(const ControlMessage& request, const PeerCredentials& peer, ControlMessage& reply,
                      const ControlSender& send, const ManualScanContext& context = {});
