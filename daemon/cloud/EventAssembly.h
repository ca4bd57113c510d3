#pragma once

#include "cloud/EventHeader.h"
#include "cloud/DetectionInfo.h"

#include <nlohmann/json.hpp>

#include <utility>

// The frame every queued event shares: the header's members, then "From", "To" and "Detail".
// The publishers and the sensor producers build their events through these alone, so the frame
// cannot drift between them.
namespace EventAssembly {

inline nlohmann::json wrapped(const char* key, nlohmann::json value) {
  nlohmann::json object = nlohmann::json::object();
  object[key] = std::move(value);
  return object;
}

inline nlohmann::json makeEvent(const EventHeader& header, nlohmann::json from, nlohmann::json to,
                                nlohmann::json detail) {
  nlohmann::json event = serializeEventHeader(header);
  event["From"] = std::move(from);
  event["To"] = std::move(to);
  event["Detail"] = std::move(detail);
  return event;
}

// A detected event carries its detection; any other an empty detail.
inline nlohmann::json detailOf(const EventHeader& header, const DetectionInfo& detection) {
  if (!header.Detected) return nlohmann::json::object();
  return wrapped("Detection", serializeDetection(detection));
}

}  // namespace EventAssembly
