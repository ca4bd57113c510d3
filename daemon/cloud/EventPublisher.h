#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cloud/EventDocument.h"
#include "cloud/EventHeader.h"
#include "cloud/EventRecords.h"
#include "cloud/FileDetails.h"
#include "cloud/DetectionInfo.h"

// What the layers above the cloud client report through it: the inventory monitors, the guards'
// seen-file reports and the service core's threat reports. They see these operations only, not
// the client's stores, threads and store access, so a publisher depends on the event model alone.
// The cloud client is the implementation; tests hand a monitor their own client.
class EventPublisher {
 public:
  using ModuleList = std::vector<std::pair<std::wstring, int64_t>>;  // name, seconds

  virtual ~EventPublisher() = default;

  virtual void queueEvent(const EventDocument& event) = 0;
  // Stored at once, on the caller's thread.
  virtual int64_t publishAutorun(const EventDocument& event, bool inventory) = 0;
  virtual int64_t publishSoftware(const EventDocument& event, bool inventory) = 0;
  // Each module's observation time is in seconds; its event carries it in milliseconds.
  virtual void publishKernelModuleEvent(const EventHeader& header, const ProcessInfo& process,
                                        const ModuleList& modules) = 0;
  virtual void publishProcessEvent(const EventHeader& header, const ProcessInfo& source, const ProcessInfo& target) = 0;
  // The queued file record gets kind 2 (detected) or 1 (written); the caller's record is
  // left as it was.
  virtual void publishFileEvent(const EventHeader& header, const ProcessInfo& process, const FileDetails& file,
                                const DetectionInfo& detection, const NetworkConnection& connection) = 0;
  virtual void publishConnectionEvent(const EventHeader& header, const ProcessInfo& process,
                                      const NetworkConnection& connection, const DetectionInfo& detection) = 0;
};

// The process-wide cloud client as a publisher; null before the service body has built it and
// after it has destroyed it.
EventPublisher* processEventPublisher();

// The publisher a caller was given, else the process-wide one.
inline EventPublisher* publisherOr(EventPublisher* given) { return given != nullptr ? given : processEventPublisher(); }
