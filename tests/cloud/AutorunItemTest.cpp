// Autorun items: the part each kind carries, and the registry and crontab writers under them.
#include "cloud/AutorunItem.h"
#include "cloud/EventDocument.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Turns the JSON into its exact text, so member order, escaping and the leading spaces of command
// lines are compared too.
std::string text(const nlohmann::json& json) { return eventJsonText(json); }

// The short form of a file that is not on disk and of which nothing else is known.
const std::string kMissingFile =
    R"({"Path":"/nonexistent/job","SignStatus":"NotSigned","Status":"FileNotFound","TargetPath":"/nonexistent/job"})";

// Sets the path alone, so the expected file part depends on nothing but that path being absent
// from the machine running the test.
FileDetails missingFile() {
  FileDetails f;
  f.path = L"/nonexistent/job";
  return f;
}

// Fills the registry, anacron and crontab parts whatever the kind is, so a part that does not
// belong to the kind would show up in the golden text.
AutorunItem item(AutorunItemKind kind) {
  AutorunItem a;
  a.kind = kind;
  a.identifier = "id-1";
  a.commandLine = "/usr/bin/job --now";
  a.file = missingFile();
  a.registry = RegistryValue{L"HKLM\\Run", L"job", 2, "data", 4};
  // Seven days, then fifteen minutes. The command line's leading space is deliberate: it must
  // reach the output untrimmed.
  a.anacron = AnacronJob{7, 15, "cron.weekly", " run-parts /etc/cron.weekly", missingFile()};
  // After the user come minute, hour, day of month, month and day of week: -1, 3, 1, 12, 0. The -1
  // is written as a number, like the others.
  a.crontab = CrontabJob{"alice", -1, 3, 1, 12, 0, " /usr/bin/backup", missingFile()};
  return a;
}

TEST(CronJobJson, EachKindWritesItsOwnPart) {
  const std::string head = R"({"CommandLine":"/usr/bin/job --now",)";
  // Kinds 0 to 3 add one part each. Kinds 4 and -1 add none and get an empty Type, yet keep the
  // command line and the ID.
  const struct {
    AutorunItemKind kind;
    std::string out;
  } cases[] = {
      {0, head + R"("File":)" + kMissingFile + R"(,"ID":"id-1","Type":"File"})"},
      {1, head + R"("ID":"id-1","Registry":{"Data":"data","Name":"job","Path":"HKLM\\Run","Size":4,"Type":"RegSZ"},)"
                 R"("Type":"Registry"})"},
      {2, R"({"Anacron":{"CommandLine":" run-parts /etc/cron.weekly","DelayDays":7,"DelayMinutes":15,"File":)" +
              kMissingFile +
              R"(,"JobIdentifier":"cron.weekly"},"CommandLine":"/usr/bin/job --now","ID":"id-1","Type":"Anacron"})"},
      {3, head + R"("Crontab":{"CommandLine":" /usr/bin/backup","DayOfMonth":1,"DayOfWeek":0,"File":)" + kMissingFile +
              R"(,"Hour":3,"Minutes":-1,"Month":12,"UserName":"alice"},"ID":"id-1","Type":"Crontab"})"},
      {4, head + R"("ID":"id-1","Type":""})"},
      {-1, head + R"("ID":"id-1","Type":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(serializeCronJob(item(c.kind))), c.out) << c.kind;
  // A new item has an empty Type, so its default kind is not one of the four named ones.
  EXPECT_EQ(text(serializeCronJob(AutorunItem{})), R"({"CommandLine":"","ID":"","Type":""})") << "a new item";
}

TEST(CronJobJson, RegistryValueGolden) {
  // Type 5 is the last with a name; 6 and -1 give an empty one. Size is copied as given, even -2,
  // and is not worked out from Data.
  const struct {
    RegistryValue in;
    const char* out;
  } cases[] = {
      {{L"P", L"N", 0, "", 0}, R"({"Data":"","Name":"N","Path":"P","Size":0,"Type":"RegDWORD"})"},
      {{L"P", L"N", 5, "x", -2}, R"({"Data":"x","Name":"N","Path":"P","Size":-2,"Type":"RegExpandSZ"})"},
      {{L"P", L"N", 6, "", 0}, R"({"Data":"","Name":"N","Path":"P","Size":0,"Type":""})"},
      {{L"P", L"N", -1, "", 0}, R"({"Data":"","Name":"N","Path":"P","Size":0,"Type":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(serializeRegistryValue(c.in)), c.out) << c.in.type;
}

TEST(CronJobJson, CrontabJobGolden) {
  // A schedule of five -1 values keeps its members, and an empty file description is still written
  // out as a File object.
  const CrontabJob everyMinute{"root", -1, -1, -1, -1, -1, "", FileDetails{}};
  EXPECT_EQ(text(serializeCrontabJob(everyMinute)),
            R"({"CommandLine":"","DayOfMonth":-1,"DayOfWeek":-1,"File":{"Path":"","SignStatus":"NotSigned",)"
            R"("Status":"FileNotFound","TargetPath":""},"Hour":-1,"Minutes":-1,"Month":-1,"UserName":"root"})");
}

TEST(CronJobNames, FirstLastPastAndNegative) {
  using NameOf = std::string (*)(int32_t);
  // Each name function is tried at its first and last known value, one past the last, and at -1,
  // where the answer is an empty string.
  const struct {
    NameOf name;
    int32_t value;
    const char* expected;
  } cases[] = {
      {registryValueTypeName, 0, "RegDWORD"}, {registryValueTypeName, 5, "RegExpandSZ"},
      {registryValueTypeName, 6, ""},         {registryValueTypeName, -1, ""},
      {autorunItemKindName, 0, "File"},       {autorunItemKindName, 3, "Crontab"},
      {autorunItemKindName, 4, ""},           {autorunItemKindName, -1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name(c.value), c.expected) << c.value;
}

}  // namespace
