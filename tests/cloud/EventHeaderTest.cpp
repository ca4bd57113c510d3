// The event head: its four name tables, the seven members it always writes, and the text that
// every event object becomes.
#include "cloud/EventDocument.h"
#include "cloud/EventHeader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using NameOf = std::string (*)(int32_t);

struct NameCase {
  const char* table;
  NameOf name;
  int32_t value;
  const char* expected;
};

// For each table its first and last named value, the first value past it and -1.
const NameCase kNames[] = {
    {"category", eventCategoryName, 0, "Event"},
    {"category", eventCategoryName, 1, "Repository"},
    {"category", eventCategoryName, 2, ""},
    {"category", eventCategoryName, -1, ""},
    {"object type", eventObjectTypeName, 0, "Process"},
    {"object type", eventObjectTypeName, 13, "Audit"},
    {"object type", eventObjectTypeName, 14, "AMSI"},
    {"object type", eventObjectTypeName, 15, ""},
    {"object type", eventObjectTypeName, -1, ""},
    {"trigger", eventTriggerName, 0, "Create"},
    {"trigger", eventTriggerName, 16, "Detection"},
    {"trigger", eventTriggerName, 19, "Seen"},
    {"trigger", eventTriggerName, 30, "Change"},
    {"trigger", eventTriggerName, 31, "Execute"},
    {"trigger", eventTriggerName, 32, ""},
    {"trigger", eventTriggerName, -1, ""},
    {"engine", eventEngineName, 0, "Guard"},
    {"engine", eventEngineName, 8, "QuorvexUpdater"},
    {"engine", eventEngineName, 9, ""},  // a gap in the table
    {"engine", eventEngineName, 10, "RecoveryModule"},
    {"engine", eventEngineName, 21, "AMSI"},
    {"engine", eventEngineName, 22, "KernelModulesMonitor"},
    {"engine", eventEngineName, 23, "UserAndGroupManager"},
    {"engine", eventEngineName, 24, ""},
    {"engine", eventEngineName, -1, ""},
    {"engine", eventEngineName, INT32_MIN, ""},
};

TEST(EventHeaderNames, FirstLastPastAndNegative) {
  for (const NameCase& c : kNames) EXPECT_EQ(c.name(c.value), c.expected) << c.table << " " << c.value;
}

EventHeader header(int64_t time, EventCategory category, EventObjectType type, EventTrigger trigger, EventEngine engine,
                   std::wstring user, bool detected) {
  EventHeader h;
  h.Time = time;
  h.Category = category;
  h.Type = type;
  h.Trigger = trigger;
  h.Engine = engine;
  h.UserName = std::move(user);
  h.Detected = detected;
  return h;
}

TEST(EventHeaderJson, Golden) {
  const struct {
    const char* what;
    EventHeader in;
    const char* out;
  } cases[] = {
      {"a new header has no type and no trigger", EventHeader{},
       R"({"Category":"Event","Detected":false,"Engine":"Guard","Time":0,"Trigger":"","Type":"","UserName":""})"},
      {"a detection seen by the scanner", header(1700000000123, 0, 2, 21, 1, L"alice", true),
       R"({"Category":"Event","Detected":true,"Engine":"Scanner","Time":1700000000123,"Trigger":"Scan","Type":"File","UserName":"alice"})"},
      {"inventory record, last names", header(5, 1, 14, 31, 23, L"root", false),
       R"({"Category":"Repository","Detected":false,"Engine":"UserAndGroupManager","Time":5,"Trigger":"Execute","Type":"AMSI","UserName":"root"})"},
      {"every value past its table", header(-1, 2, 15, 32, 24, L"", false),
       R"({"Category":"","Detected":false,"Engine":"","Time":-1,"Trigger":"","Type":"","UserName":""})"},
      {"every value negative", header(0, -1, -1, -1, -1, L"", true),
       R"({"Category":"","Detected":true,"Engine":"","Time":0,"Trigger":"","Type":"","UserName":""})"},
      {"a user name beyond ASCII", header(1, 0, 0, 0, 18, L"j\u00f6rg \u20ac", false),
       "{\"Category\":\"Event\",\"Detected\":false,\"Engine\":\"ProcessMonitor\",\"Time\":1,\"Trigger\":\"Create\","
       "\"Type\":\"Process\",\"UserName\":\"j\xc3\xb6rg \xe2\x82\xac\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(eventJsonText(serializeEventHeader(c.in)), c.out) << c.what;
}

// Wide texts hold UTF-16 units. A character outside the basic plane is a surrogate pair and must
// reach the wire as the one character it is; a lone surrogate is not text and must not make
// writing the event fail.
TEST(EventHeaderJson, UserNamesOutsideTheBasicPlane) {
  EventHeader h;
  h.UserName = {0xD83D, 0xDE00, L'x'};  // U+1F600 then "x"
  const nlohmann::json json = serializeEventHeader(h);
  EXPECT_EQ(json["UserName"].get<std::string>(), "\xf0\x9f\x98\x80x");
  EXPECT_NE(eventJsonText(json).find("\"UserName\":\"\xf0\x9f\x98\x80x\""), std::string::npos);

  h.UserName = {L'a', 0xDC41, L'b'};  // how a file-name byte that is not UTF-8 travels
  const nlohmann::json lone = serializeEventHeader(h);
  EXPECT_EQ(lone["UserName"].get<std::string>(),
            "a\xed\xb1\x81"
            "b");
  std::string text;
  ASSERT_NO_THROW(text = eventJsonText(lone));
  // An encoded surrogate is no character: each of its three bytes gets a stand-in.
  EXPECT_NE(text.find("\"UserName\":\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
                      "b\""),
            std::string::npos)
      << text;
}

// Rows are keyed by the text, so the same object must always give the same text, however its
// members were added.
TEST(EventDocumentText, CompactAndSortedWhateverTheOrderOfInsertion) {
  nlohmann::json first = nlohmann::json::object();
  first["To"] = nlohmann::json::object();
  first["From"] = {{"b", 1}, {"a", {1, 2}}};
  first["Detail"] = nlohmann::json::object();
  nlohmann::json second = nlohmann::json::object();
  second["Detail"] = nlohmann::json::object();
  second["From"] = {{"a", {1, 2}}, {"b", 1}};
  second["To"] = nlohmann::json::object();
  EXPECT_EQ(eventJsonText(first), R"({"Detail":{},"From":{"a":[1,2],"b":1},"To":{}})");
  EXPECT_EQ(eventJsonText(first), eventJsonText(second));
}

}  // namespace
