// The process, network, e-mail, user, script, boot-sector and log parts of events.
#include "cloud/EventDocument.h"
#include "cloud/EventRecords.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fills event records by hand, serializes them and compares the result with exact expected text.
// Every comparison of a record goes through this helper, whose output is compact and has its
// members sorted by byte value, so the expected strings must list members in that order, capitals
// before small letters. The cases mainly pin down which members are left out when they hold
// nothing and which are written even when empty. File paths point below /nonexistent, so that the
// file parts come out as not found. The last test calls the name tables directly, including values
// outside them.
std::string text(const nlohmann::json& json) { return eventJsonText(json); }

// The "File" part for the path that process() sets. With no file there, the target path equals the
// path and the signature reads "NotSigned".
const std::string kExecutable =
    R"({"Path":"/nonexistent/bin/tool","SignStatus":"NotSigned","Status":"FileNotFound","TargetPath":"/nonexistent/bin/tool"})";

// Only the values that decide whether a "Parent" is written are parameters, together with the
// process's own id. Everything else is filled in, so a member missing from the output was left out
// by the serializer or cleared by the test.
ProcessInfo process(int64_t pid, int64_t parentPid, std::wstring parentCommandLine) {
  ProcessInfo p;
  p.processId = pid;
  p.commandLine = L"tool --run";
  p.name = L"tool";
  p.userName = L"alice";
  p.guid = "g-1";
  p.parentProcessId = parentPid;
  p.parentCommandLine = std::move(parentCommandLine);
  p.parentName = L"sh";
  p.parentPath = L"/bin/sh";
  p.parentGuid = "g-0";
  p.executable.path = L"/nonexistent/bin/tool";
  return p;
}

// A "Parent" appears only when the process id is positive and not 4, the parent id is not 0 and
// the parent command line is not empty. For example, 200 with parent 100 and "sh -c tool" has one,
// while the same process with parent 0 has none.
TEST(ProcessInfoJson, Golden) {
  // "PID" sorts before "Parent".
  const std::string parent =
      R"("Parent":{"CommandLine":"sh -c tool","GUID":"g-0","Name":"sh","PID":100,"Path":"/bin/sh"})";
  // The start shared by most expected texts, up to and including "Name"; each case appends from
  // "PID" on. The case without a command line can't use it, because its very first member differs.
  const std::string plain = R"({"CommandLine":"tool --run","File":)" + kExecutable + R"(,"GUID":"g-1","Name":"tool",)";
  // With the command line cleared, the executable's path takes its place in "CommandLine".
  ProcessInfo noCommandLine = process(200, 100, L"sh -c tool");
  noCommandLine.commandLine.clear();
  // A default record still writes its command line, file, name and id, but drops "GUID" and
  // "UserName", which are left out when empty.
  ProcessInfo nothing;
  // For id 4 the name "tool" is replaced by "System", and the command line, file, parent and user
  // are all dropped. Only the GUID survives, and only if it is set.
  ProcessInfo system = process(4, 100, L"sh -c tool");
  system.guid.clear();
  ProcessInfo parentWithoutGuid = process(200, 100, L"sh -c tool");
  parentWithoutGuid.parentGuid.clear();
  parentWithoutGuid.userName.clear();
  const struct {
    const char* what;
    ProcessInfo in;
    std::string out;
  } cases[] = {
      {"a process with its parent", process(200, 100, L"sh -c tool"),
       plain + R"("PID":200,)" + parent + R"(,"UserName":"alice"})"},
      {"pid 4 is the system process, whatever else it holds", process(4, 100, L"sh -c tool"),
       R"({"GUID":"g-1","Name":"System","PID":4})"},
      {"pid 4 without a GUID", system, R"({"Name":"System","PID":4})"},
      {"no command line: the executable's path", noCommandLine,
       R"({"CommandLine":"/nonexistent/bin/tool","File":)" + kExecutable + R"(,"GUID":"g-1","Name":"tool","PID":200,)" +
           parent + R"(,"UserName":"alice"})"},
      {"neither command line nor path: empty", nothing,
       R"({"CommandLine":"","File":{"Path":"","SignStatus":"NotSigned","Status":"FileNotFound","TargetPath":""},"Name":"","PID":0})"},
      {"parent id 0: no parent", process(200, 0, L"sh -c tool"), plain + R"("PID":200,"UserName":"alice"})"},
      {"empty parent command line: no parent", process(200, 100, L""), plain + R"("PID":200,"UserName":"alice"})"},
      {"pid -1: no parent", process(-1, 100, L"sh -c tool"), plain + R"("PID":-1,"UserName":"alice"})"},
      {"pid 0: no parent", process(0, 100, L"sh -c tool"), plain + R"("PID":0,"UserName":"alice"})"},
      {"a parent without GUID, a process without user", parentWithoutGuid,
       plain + R"("PID":200,"Parent":{"CommandLine":"sh -c tool","Name":"sh","PID":100,"Path":"/bin/sh"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(serializeProcessInfo(c.in)), c.out) << c.what;
}

// The source has no host name or domain and the destination has both, so each expected text shows
// the two members left out on one side and written on the other.
NetworkConnection connection(IpProtocol ip, TrafficDirection direction, AppProtocol app) {
  NetworkConnection c;
  c.ipProtocol = ip;
  c.direction = direction;
  c.appProtocol = app;
  c.source = ConnectionEnd{"10.0.0.1", 50000, "", ""};
  c.destination = ConnectionEnd{"10.0.0.2", 443, "web", "example.org"};
  return c;
}

TEST(NetworkJson, ConnectionAndPacketGolden) {
  // Both ends are the same in each case. "Dst" falls between "Direction" and the next members, so
  // it ends in a comma; "Src" sorts last, so it begins with one.
  const std::string dst = R"("Dst":{"Domain":"example.org","HostName":"web","IP":"10.0.0.2","Port":443},)";
  const std::string src = R"(,"Src":{"IP":"10.0.0.1","Port":50000})";
  // Out of range values differ by table: the IP protocol falls back to "Other", while direction
  // and application protocol become empty text. The members are still written in that case.
  const struct {
    IpProtocol ip;
    TrafficDirection direction;
    AppProtocol app;
    std::string out;
  } cases[] = {
      {0, 0, 1, R"({"AppProtocol":"DNS","Direction":"Any",)" + dst + R"("IPProtocol":"Any")" + src + "}"},
      {5, 2, 3, R"({"AppProtocol":"HTTPS","Direction":"Outgoing",)" + dst + R"("IPProtocol":"UDP6")" + src + "}"},
      {6, 3, 0, R"({"AppProtocol":"","Direction":"",)" + dst + R"("IPProtocol":"Other")" + src + "}"},
      {-1, -1, 4, R"({"AppProtocol":"","Direction":"",)" + dst + R"("IPProtocol":"Other")" + src + "}"},
      {2, 1, -1, R"({"AppProtocol":"","Direction":"Incoming",)" + dst + R"("IPProtocol":"TCP4")" + src + "}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(serializeConnection(connection(c.ip, c.direction, c.app))), c.out) << c.ip << "/" << c.direction;

  // A packet is flat: its content and sizes sit beside the connection's members, not around a
  // nested object. The 5 is the payload size, the length of "GET /", and 120 is the whole size.
  const NetworkPacket packet{"GET /", 120, 5, connection(2, 2, 2)};
  EXPECT_EQ(text(serializePacket(packet)), R"({"AppProtocol":"HTTP","Content":"GET /","Direction":"Outgoing",)" + dst +
                                               R"("IPProtocol":"TCP4","PayloadSize":5,"Size":120)" + src + "}");
}

// "Links", "Attachments" and "Body" are left out when empty, but both addresses and the subject
// are written even for an empty mail.
TEST(EmailJson, LinksAttachmentsAndUrlGolden) {
  EmailInfo mail;
  mail.sourceAddress = L"a@example.org";
  mail.destinationAddress = L"b@example.org";
  mail.subject = L"Hi";
  UrlParts onlyText;
  onlyText.fullText = L"http://x";
  mail.links = {onlyText};
  EXPECT_EQ(
      text(serializeEmail(mail)),
      R"({"DestinationAddress":"b@example.org","Links":[{"FullPath":"http://x"}],"SourceAddress":"a@example.org",)"
      R"("Subject":"Hi"})")
      << "links and no attachments";

  // Links are cleared before attachments are added, so each list is seen without the other.
  mail.links.clear();
  mail.body = L"see attached";
  FileDetails attachment;
  attachment.path = L"/nonexistent/a.doc";
  mail.attachments = {attachment};
  EXPECT_EQ(text(serializeEmail(mail)),
            R"({"Attachments":[{"Path":"/nonexistent/a.doc","SignStatus":"NotSigned","Status":"FileNotFound",)"
            R"("TargetPath":"/nonexistent/a.doc"}],"Body":"see attached","DestinationAddress":"b@example.org",)"
            R"("SourceAddress":"a@example.org","Subject":"Hi"})")
      << "attachments and no links";
  EXPECT_EQ(text(serializeEmail(EmailInfo{})), R"({"DestinationAddress":"","SourceAddress":"","Subject":""})");

  // The values are positional: full text, scheme, domain, subdomain, top level domain, path,
  // query, fragment, port. Swapping two texts would still compile and only show up in the expected
  // string.
  const UrlParts full{
      L"https://a.b.example.org:8443/p?q=1#f", L"https", L"example", L"a.b", L"org", L"/p", L"q=1", L"f", 8443};
  // A default UrlParts writes no "Port", yet an explicit 0 is written, so 0 can't be used to mean
  // that there is no port. Empty texts are left out, down to an empty object.
  const struct {
    const char* what;
    UrlParts in;
    const char* out;
  } urls[] = {
      {"every part", full,
       R"({"Domain":"example","Fragment":"f","FullPath":"https://a.b.example.org:8443/p?q=1#f","Path":"/p","Port":8443,)"
       R"("Query":"q=1","Scheme":"https","SubDomain":"a.b","TopLevelDomain":"org"})"},
      {"only the full text", onlyText, R"({"FullPath":"http://x"})"},
      {"port 0 is a port", UrlParts{L"", L"", L"", L"", L"", L"", L"", L"", 0}, R"({"Port":0})"},
      {"nothing", UrlParts{}, R"({})"},
  };
  for (const auto& c : urls) EXPECT_EQ(text(serializeUrl(c.in)), c.out) << c.what;
}

TEST(UserInfoJson, Golden) {
  UserInfo bare;
  // The final true has no counterpart in the expected text. The GUID, tokens and groups are
  // written here but missing from the bare user, whose other four members stay as empty texts.
  UserInfo full{"alice", "/home/alice", "LAB", L"pc-1", "u-1", {"t1", "t2"}, {"wheel"}, true};
  EXPECT_EQ(text(serializeUserInfo(bare)), R"({"ComputerName":"","Domain":"","HomeDirectory":"","Name":""})");
  EXPECT_EQ(text(serializeUserInfo(full)),
            R"({"AccessTokens":["t1","t2"],"ComputerName":"pc-1","Domain":"LAB","GUID":"u-1","Groups":["wheel"],)"
            R"("HomeDirectory":"/home/alice","Name":"alice"})");
}

TEST(AmsiJson, Golden) {
  AmsiRecord bare;
  bare.buffer = "Invoke-X";
  EXPECT_EQ(text(serializeAmsiRecord(bare)), R"({"AmsiBuffer":"Invoke-X"})");
  AmsiRecord full = bare;
  full.appName = L"pwsh";
  full.urls = {"https://a", "www.b"};
  full.scriptFile.path = L"/nonexistent/s.ps1";
  EXPECT_EQ(
      text(serializeAmsiRecord(full)),
      R"({"AmsiBuffer":"Invoke-X","AppName":"pwsh","File":{"Path":"/nonexistent/s.ps1","SignStatus":"NotSigned",)"
      R"("Status":"FileNotFound","TargetPath":"/nonexistent/s.ps1"},"URLs":[{"FullPath":"https://a"},{"FullPath":"www.b"}]})");
}

TEST(BootSectorJson, Golden) {
  // The parameters are the fields that vary between cases; the two data texts, the offset and the
  // disk's id and name are fixed.
  const auto boot = [](int32_t dirty, BootSectorType type, int32_t count, int32_t style) {
    return BootSectorInfo{dirty, type, "u", "k", 512, L"d0", L"sda", count, style};
  };
  // Any dirty value other than 0 gives true, as 2 and -1 show. Style -1 with count 0 writes
  // neither partition member, while style 0 with count 4 writes both, the style as empty text.
  const struct {
    const char* what;
    BootSectorInfo in;
    const char* out;
  } cases[] = {
      {"MBR, clean, style unknown", boot(0, 0, 0, -1),
       R"({"Dirty":false,"Disk":{"ID":"d0","Name":"sda"},"KernelModeData":"k","Offset":512,"Type":"MBR","UserModeData":"u"})"},
      {"IPL, dirty 2, style 0", boot(2, 2, 4, 0),
       R"({"Dirty":true,"Disk":{"ID":"d0","Name":"sda","PartitionCount":4,"PartitionStyle":""},"KernelModeData":"k",)"
       R"("Offset":512,"Type":"IPL","UserModeData":"u"})"},
      {"type 3", boot(-1, 3, 0, -1),
       R"({"Dirty":true,"Disk":{"ID":"d0","Name":"sda"},"KernelModeData":"k","Offset":512,"Type":"","UserModeData":"u"})"},
      {"type -1", boot(0, -1, 0, -1),
       R"({"Dirty":false,"Disk":{"ID":"d0","Name":"sda"},"KernelModeData":"k","Offset":512,"Type":"","UserModeData":"u"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(serializeBootSector(c.in)), c.out) << c.what;
}

TEST(LogEntryJson, Golden) {
  // The first number becomes the name under "Type" and the second the name under "Switch", while
  // the fourth goes out as a plain number under "Action". So {2, 1, false, -1} gives
  // "VersionChanged", "Disabled", "Failed" and -1. A number without a name leaves its text empty
  // but keeps the member.
  const struct {
    LogEntry in;
    const char* out;
  } cases[] = {
      {{0, 0, true, 7, L"ok"},
       R"({"Action":7,"Details":"ok","Status":"Successful","Switch":"Enabled","Type":"QuorvexUpdate"})"},
      {{2, 1, false, -1, L""},
       R"({"Action":-1,"Details":"","Status":"Failed","Switch":"Disabled","Type":"VersionChanged"})"},
      {{37, 2, false, 0, L""}, R"({"Action":0,"Details":"","Status":"Failed","Switch":"","Type":"EmergencyMode"})"},
      {{38, -1, false, 0, L""}, R"({"Action":0,"Details":"","Status":"Failed","Switch":"","Type":""})"},
      {{-1, 0, false, 0, L""}, R"({"Action":0,"Details":"","Status":"Failed","Switch":"Enabled","Type":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(serializeLogEntry(c.in)), c.out) << c.in.action;
}

TEST(EventRecordNames, FirstLastPastAndNegative) {
  using NameOf = std::string (*)(int32_t);
  // Values are signed, so -1 is tried on each table as well as the first value past its end. The
  // log actions have a gap: 4 and 5 give empty text between the named 3 and 6. Application
  // protocol 0 has no name either, so its names start at 1.
  const struct {
    NameOf name;
    int32_t value;
    const char* expected;
  } cases[] = {
      {ipProtocolName, 0, "Any"},
      {ipProtocolName, 5, "UDP6"},
      {ipProtocolName, 6, "Other"},
      {ipProtocolName, -1, "Other"},
      {trafficDirectionName, 0, "Any"},
      {trafficDirectionName, 2, "Outgoing"},
      {trafficDirectionName, 3, ""},
      {trafficDirectionName, -1, ""},
      {appProtocolName, 0, ""},
      {appProtocolName, 1, "DNS"},
      {appProtocolName, 3, "HTTPS"},
      {appProtocolName, 4, ""},
      {appProtocolName, -1, ""},
      {bootSectorTypeName, 0, "MBR"},
      {bootSectorTypeName, 2, "IPL"},
      {bootSectorTypeName, 3, ""},
      {bootSectorTypeName, -1, ""},
      {switchStateName, 0, "Enabled"},
      {switchStateName, 1, "Disabled"},
      {switchStateName, 2, ""},
      {switchStateName, -1, ""},
      {logActionName, 0, "QuorvexUpdate"},
      {logActionName, 1, "VersionChanged"},
      {logActionName, 3, "BackupPerformed"},
      {logActionName, 4, ""},
      {logActionName, 5, ""},
      {logActionName, 6, "RestoreQuarantine"},
      {logActionName, 24, "USBConnected"},
      {logActionName, 37, "EmergencyMode"},
      {logActionName, 38, ""},
      {logActionName, -1, ""},
  };
  // The message gives only the value, so the table has to be told from the expected name.
  for (const auto& c : cases) EXPECT_EQ(c.name(c.value), c.expected) << c.value;
}

}  // namespace
