#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Enumerations of the event head. They stay plain 32-bit integers: a value outside a table is
// legal in a record and simply has no name on the wire.
using EventCategory = int32_t;    // 0 "Event", 1 "Repository"
using EventObjectType = int32_t;  // 0 "Process" .. 14 "AMSI"; 15 none
using EventTrigger = int32_t;     // 0 "Create" .. 31 "Execute"; 32 none
using EventEngine = int32_t;      // 0 "Guard" .. 23 "UserAndGroupManager"; 9 has no name

constexpr EventObjectType kEventObjectTypeNone = 15;
constexpr EventTrigger kEventTriggerNone = 32;

// The head of every EDR event. A new header has no type and no trigger (values without a name),
// so a producer that forgets to set them sends empty names rather than wrong ones.
struct EventHeader {
  int64_t Time = 0;  // milliseconds since the Unix epoch
  EventCategory Category = 0;
  EventObjectType Type = kEventObjectTypeNone;
  EventTrigger Trigger = kEventTriggerNone;
  EventEngine Engine = 0;
  std::wstring UserName;
  bool Detected = false;  // the producer then adds "Detection" under "Detail"
};

// The names of the four tables; the send filter recognises events by them, so they are part
// of the wire format.
std::string eventCategoryName(EventCategory value);
std::string eventObjectTypeName(EventObjectType value);
std::string eventTriggerName(EventTrigger value);
std::string eventEngineName(EventEngine value);

// "Time", "Category", "Type", "Trigger", "Engine", "UserName", "Detected": always all seven.
nlohmann::json serializeEventHeader(const EventHeader& header);
