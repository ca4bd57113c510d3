/*
 * Checks the documents that the client's event producers queue, and which calls queue one at all.
 * SetUp builds a client without threads and one sample of each input, so queued events stay where
 * the test peer can read them. A test publishes through the client, then takes the newest event
 * and compares it with a document put together from the same serializers. What is tested is
 * therefore which part goes where and when it is left out, not the text of each part. Later tests
 * cover the queue of file records, the suppression of repeated files and the addresses found in
 * script buffers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudClient.h"
#include "cloud/support/CloudClientTestPeer.h"
#include "common/TempDir.h"
#include "common/TraceCapture.h"
#include "foundation/TextEncoding.h"

namespace {

using nlohmann::json;

// The rootkit producer picks its "To" side by these kinds: the first two select the file, the
// third the boot sector and the last the registry value.
constexpr DetectionKind kRootkitFile = 3;
constexpr DetectionKind kHiddenFile = 4;
constexpr DetectionKind kBootSectorKind = 5;
constexpr DetectionKind kHiddenRegistry = 7;

// Wraps a value under a single name, the shape that "From", "To" and "Detail" have when they are
// not empty.
json object(const char* key, json value) { return json{{key, std::move(value)}}; }

class CloudProducersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CloudClientOptions options;
    // No thread runs that could take events off the queue, which the counting in takeEvent()
    // relies on.
    options.startThreads = false;
    const std::wstring directory = fromUtf8(dir_.path() + "/");
    client_ =
        std::make_unique<CloudClient>(directory + L"vexo_007_03.dat", false, directory, CloudCallbacks(), options);

    process_.processId = 1234;
    process_.name = L"bash";
    process_.executable.path = L"/usr/bin/bash";
    // Id 0 together with a path, and below it a real id without a path, separate the two reasons
    // for which a process may be left out.
    noProcess_.processId = 0;
    noProcess_.name = L"init-helper";
    noProcess_.executable.path = L"/usr/lib/helper";
    noPathProcess_.processId = 55;
    noPathProcess_.name = L"kworker";

    plain_.Time = 1700000000123;
    plain_.Type = 4;
    plain_.Trigger = 1;
    plain_.Engine = 2;
    // Copied after the other members are set, so the two headers differ only in the flag that
    // decides whether "Detail" is filled.
    detected_ = plain_;
    detected_.Detected = true;

    detection_.scanType = 1;
    detection_.detectionType = 9;
    detection_.destination = 3;

    connection_.direction = kTrafficOutgoing;
    connection_.source.address = "10.0.0.2";
    connection_.source.port = 40000;
    connection_.destination.address = "192.0.2.7";
    connection_.destination.port = 443;
    packet_.content = "GET /";
    packet_.size = 60;
    packet_.payloadSize = 5;
    // The packet holds a copy, so the connection has to be complete before this line.
    packet_.connection = connection_;

    // Mixed letter case matters to the test of repeated files, which reports this path again in
    // other case.
    file_.path = L"/tmp/Dropper.BIN";
    file_.size = 12;
    file_.hashes.sha1 = std::string(40, 'a');
    file_.hashes.sha256 = std::string(64, 'b');
    registry_.path = L"HKLM\\Software\\Run";
    registry_.valueName = L"x";
    registry_.data = "c:\\x.exe";
    bootSector_.type = 1;
    bootSector_.diskName = L"sda";
    user_.name = "alice";
    user_.homeDirectory = "/home/alice";
    email_.sourceAddress = L"a@example.org";
    email_.subject = L"Invoice";
  }

  // The only event queued since the last call.
  json takeEvent() {
    // Reads the whole queue and demands exactly one entry more than were taken before, so a
    // producer that queues nothing or two events fails here. With 3 taken the size must be 4, and
    // the entry at index 3 is returned. On a mismatch the count stays put and the result is null,
    // which is not an object.
    const std::vector<std::string> texts = CloudClientTestPeer::queuedEventTexts(*client_);
    EXPECT_EQ(texts.size(), taken_ + 1);
    if (texts.size() != taken_ + 1) return json();
    return json::parse(texts[taken_++]);
  }

  // Counts without taking, so it can show that a call queued nothing.
  size_t newEvents() const { return CloudClientTestPeer::queuedEventTexts(*client_).size() - taken_; }

  TempDir dir_;
  std::unique_ptr<CloudClient> client_;
  size_t taken_ = 0;
  ProcessInfo process_, noProcess_, noPathProcess_;
  EventHeader plain_, detected_;
  DetectionInfo detection_;
  NetworkConnection connection_;
  NetworkPacket packet_;
  FileDetails file_;
  RegistryValue registry_;
  BootSectorInfo bootSector_;
  UserInfo user_;
  EmailInfo email_;
};

// Each producer's document: the header's members, and "From", "To" and "Detail" as its table
// and edge cases say.
TEST_F(CloudProducersTest, EachProducerBuildsItsDocument) {
  const json processSide = object("Process", serializeProcessInfo(process_));
  const json noProcessSide = object("Process", serializeProcessInfo(noProcess_));
  const json detectionDetail = object("Detection", serializeDetection(detection_));
  // Built before the rootkit case marks file_ with a record kind. Later cases still expect this
  // same text, so the kind must not appear in the document.
  const json fileSide = object("File", serializeFileInfo(file_));
  const json packetSide = object("Packet", serializePacket(packet_));
  const json empty = json::object();
  auto login = [&](const char* status) {
    // The user is always user_, also for the failed logon, so the outcome may show in "Status" but
    // not in "TargetUser".
    return object("Login", json{{"TargetUser", serializeUserInfo(user_)}, {"LogonType", ""}, {"Status", status}});
  };
  auto withDirection = [&](TrafficDirection direction) {
    // Changes a copy, as the later cases still need the outgoing packet. The two helpers below do
    // the same.
    NetworkPacket packet = packet_;
    packet.connection.direction = direction;
    return packet;
  };
  auto withKind = [&](DetectionKind kind) {
    DetectionInfo detection = detection_;
    detection.detectionType = kind;
    return detection;
  };
  auto withBootType = [&](BootSectorType type) {
    BootSectorInfo bootSector = bootSector_;
    bootSector.type = type;
    return bootSector;
  };
  WmiObjectInfo wmi{L"root\\cimv2:Win32_Process", L"Win32_Process.Handle=\"7\""};
  UserInfo failedUser = user_;
  failedUser.logonSucceeded = false;
  user_.logonSucceeded = true;

  struct Case {
    const char* name;
    // A reference is enough, since the headers belong to the fixture and outlive the table.
    const EventHeader& header;
    std::function<void(CloudClient&)> publish;
    json from;
    json to;
    json detail;
  };
  // Has to be a named object that outlives the table: the lambdas capture it by reference, and the
  // producer writes to the record it is given.
  FileDetails noPathFile;
  // Process id 0 leaves the acting process out of its side, except for logons, which write it
  // anyway. The two pair producers judge the target differently: one drops a target without a
  // path, the other a target with id 0, so each is tried with both. Direction decides which side
  // the packet takes, with the process on the other; a direction that is neither incoming nor
  // outgoing empties both. "Detail" is filled only under the detected header and never for a logon
  // or a file reported once.
  const Case cases[] = {
      {"logon succeeded, process id 0 still written", plain_,
       [&](CloudClient& c) { c.publishLogonEvent(plain_, noProcess_, connection_, user_); },
       object("Connection", serializeConnection(connection_)), noProcessSide, login("Success")},
      {"logon failed, detected header adds nothing", detected_,
       [&](CloudClient& c) { c.publishLogonEvent(detected_, process_, connection_, failedUser); },
       object("Connection", serializeConnection(connection_)), processSide, login("Failed")},
      {"file once", plain_, [&](CloudClient& c) { c.publishFileEventOnce(plain_, file_); }, empty, fileSide, empty},
      {"registry detected", detected_,
       [&](CloudClient& c) { c.publishRegistryEvent(detected_, process_, registry_, detection_); }, processSide,
       object("Registry", serializeRegistryValue(registry_)), detectionDetail},
      {"registry by process 0, not detected", plain_,
       [&](CloudClient& c) { c.publishRegistryEvent(plain_, noProcess_, registry_, detection_); }, empty,
       object("Registry", serializeRegistryValue(registry_)), empty},
      {"WMI by process 0, detected", detected_,
       [&](CloudClient& c) { c.publishWmiEvent(detected_, noProcess_, wmi, detection_); }, empty,
       object("WMI", json{{"Path", toUtf8(wmi.path)}, {"InstanceName", toUtf8(wmi.instanceName)}}), detectionDetail},
      {"pair: target id 0 with a path is written", plain_,
       [&](CloudClient& c) { c.publishProcessPairEvent(plain_, process_, noProcess_, detection_); }, processSide,
       noProcessSide, empty},
      {"pair: target without a path is left out", detected_,
       [&](CloudClient& c) { c.publishProcessPairEvent(detected_, noProcess_, noPathProcess_, detection_); }, empty,
       empty, detectionDetail},
      {"pair by id: target id 0 is left out", plain_,
       [&](CloudClient& c) { c.publishProcessPairEventByPid(plain_, process_, noProcess_, detection_); }, processSide,
       empty, empty},
      {"pair by id: target without a path is written", plain_,
       [&](CloudClient& c) { c.publishProcessPairEventByPid(plain_, noProcess_, noPathProcess_, detection_); }, empty,
       object("Process", serializeProcessInfo(noPathProcess_)), empty},
      {"packet outgoing", detected_,
       [&](CloudClient& c) { c.publishPacketEvent(detected_, process_, packet_, detection_); }, processSide, packetSide,
       detectionDetail},
      {"packet incoming by process 0", plain_,
       [&](CloudClient& c) { c.publishPacketEvent(plain_, noProcess_, withDirection(kTrafficIncoming), detection_); },
       object("Packet", serializePacket(withDirection(kTrafficIncoming))), empty, empty},
      {"packet incoming", plain_,
       [&](CloudClient& c) { c.publishPacketEvent(plain_, process_, withDirection(kTrafficIncoming), detection_); },
       object("Packet", serializePacket(withDirection(kTrafficIncoming))), processSide, empty},
      {"packet direction any", plain_,
       [&](CloudClient& c) { c.publishPacketEvent(plain_, process_, withDirection(0), detection_); }, empty, empty,
       empty},
      {"packet direction out of table", plain_,
       [&](CloudClient& c) { c.publishPacketEvent(plain_, process_, withDirection(9), detection_); }, empty, empty,
       empty},
      {"rootkit hidden registry", detected_,
       [&](CloudClient& c) {
         c.publishRootkitEvent(detected_, file_, registry_, withKind(kHiddenRegistry), bootSector_);
       },
       empty, object("Registry", serializeRegistryValue(registry_)),
       object("Detection", serializeDetection(withKind(kHiddenRegistry)))},
      {"rootkit hidden file", plain_,
       [&](CloudClient& c) { c.publishRootkitEvent(plain_, file_, registry_, withKind(kHiddenFile), bootSector_); },
       empty, fileSide, empty},
      {"rootkit file", plain_,
       [&](CloudClient& c) { c.publishRootkitEvent(plain_, file_, registry_, withKind(kRootkitFile), bootSector_); },
       empty, fileSide, empty},
      {"rootkit file without a path", plain_,
       [&](CloudClient& c) {
         // A missing path does not empty the "To" side here, although it does keep the file record
         // from being queued.
         c.publishRootkitEvent(plain_, noPathFile, registry_, withKind(kRootkitFile), bootSector_);
       },
       empty, object("File", serializeFileInfo(FileDetails())), empty},
      {"boot sector", plain_,
       [&](CloudClient& c) { c.publishRootkitEvent(plain_, file_, registry_, withKind(kBootSectorKind), bootSector_); },
       empty, object("BootSector", serializeBootSector(bootSector_)), empty},
      {"boot sector type 3", plain_,
       [&](CloudClient& c) {
         // Type 1 is written and type 3 is not, yet the event itself is still queued, with an
         // empty side.
         c.publishRootkitEvent(plain_, file_, registry_, withKind(kBootSectorKind), withBootType(3));
       },
       empty, empty, empty},
      {"boot sector type -1 taken unsigned", plain_,
       [&](CloudClient& c) {
         // Read as unsigned, -1 is a huge number and falls outside the known types. A signed check
         // against an upper limit alone would let it through.
         c.publishRootkitEvent(plain_, file_, registry_, withKind(kBootSectorKind), withBootType(-1));
       },
       empty, empty, empty},
      {"process file by process 0", detected_,
       [&](CloudClient& c) { c.publishProcessFileEvent(detected_, noProcess_, file_, detection_); }, empty, fileSide,
       detectionDetail},
      {"process file", plain_, [&](CloudClient& c) { c.publishProcessFileEvent(plain_, process_, file_, detection_); },
       processSide, fileSide, empty},
      {"e-mail", detected_, [&](CloudClient& c) { c.publishEmailEvent(detected_, email_, process_, detection_); },
       object("Email", serializeEmail(email_)), processSide, detectionDetail},
      {"e-mail by process 0", plain_,
       [&](CloudClient& c) { c.publishEmailEvent(plain_, email_, noProcess_, detection_); },
       object("Email", serializeEmail(email_)), empty, empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one client, so the queue grows by one event per row. The rootkit file case
    // also queues a file record, but that goes to another queue and does not disturb the count.
    c.publish(*client_);
    json event = takeEvent();
    // Stops at the null that takeEvent() returns on a mismatch, before the lookups below add
    // members to it.
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event["From"], c.from);
    EXPECT_EQ(event["To"], c.to);
    EXPECT_EQ(event["Detail"], c.detail);
    event.erase("From");
    event.erase("To");
    event.erase("Detail");
    // With the three sides erased, only the header's members may remain, so an unexpected extra
    // member fails as surely as a missing one.
    EXPECT_EQ(event, serializeEventHeader(c.header));
  }
}

TEST_F(CloudProducersTest, RootkitFileWithAPathIsAlsoQueuedAsADetectedFileRecord) {
  DetectionInfo rootkit = detection_;
  rootkit.detectionType = kRootkitFile;
  FileDetails noPath;
  client_->publishRootkitEvent(plain_, noPath, registry_, rootkit, bootSector_);
  EXPECT_TRUE(CloudClientTestPeer::queuedFileRecords(*client_).empty());
  // The kind is written only when a record is queued, so the caller's object stays untouched here.
  EXPECT_EQ(noPath.recordKind, 0);

  // Other kinds never queue one, whatever the path.
  DetectionInfo hidden = detection_;
  hidden.detectionType = kHiddenFile;
  client_->publishRootkitEvent(plain_, file_, registry_, hidden, bootSector_);
  EXPECT_TRUE(CloudClientTestPeer::queuedFileRecords(*client_).empty());

  client_->publishRootkitEvent(plain_, file_, registry_, rootkit, bootSector_);
  const std::vector<FileDetails> records = CloudClientTestPeer::queuedFileRecords(*client_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, file_.path);
  // The queued copy carries the kind as well, so it is set before the record is copied into the
  // queue.
  EXPECT_EQ(records[0].recordKind, 2);
  EXPECT_EQ(file_.recordKind, 2);  // the caller's record keeps it
  // Each of the three calls queued its event, whether or not a file record went with it.
  EXPECT_EQ(newEvents(), 3u);
}

TEST_F(CloudProducersTest, FileOnceQueuesEachPathAndHashPairOnce) {
  auto variant = [&](const wchar_t* path, char sha1, char sha256) {
    // Starts from the full sample, so the steps differ only in the path and the two hashes that
    // form the key.
    FileDetails file = file_;
    file.path = path;
    file.hashes.sha1 = std::string(40, sha1);
    file.hashes.sha256 = std::string(64, sha256);
    return file;
  };
  // The steps share one client and its memory of what was reported, so their order matters. Letter
  // case is ignored in path and hashes, which makes the third and fourth steps repeats of the
  // first. A change in either hash makes a new key, and so does a new path with hashes already
  // seen.
  const struct Step {
    const char* name;
    FileDetails file;
    bool queued;
  } steps[] = {
      {"first report", variant(L"/tmp/Dropper.BIN", 'a', 'b'), true},
      {"same again", variant(L"/tmp/Dropper.BIN", 'a', 'b'), false},
      {"path in other letter case", variant(L"/TMP/dropper.bin", 'a', 'b'), false},
      {"hash in other letter case", variant(L"/tmp/Dropper.BIN", 'A', 'B'), false},
      {"changed SHA-256", variant(L"/tmp/Dropper.BIN", 'a', 'c'), true},
      {"changed SHA-1", variant(L"/tmp/Dropper.BIN", 'd', 'c'), true},
      {"other path", variant(L"/tmp/other", 'a', 'b'), true},
      // The separator keeps a path ending like a hash from standing for another key.
      {"path holding the separator", variant(L"/tmp/Dropper.BIN|aaaa", 'a', 'b'), true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    client_->publishFileEventOnce(plain_, step.file);
    if (step.queued) {
      const json event = takeEvent();
      // The key ignores letter case, but the event must carry the file as it was reported.
      EXPECT_EQ(event["To"], object("File", serializeFileInfo(step.file)));
    } else {
      // Earlier queued steps have been taken, so any event left over would come from this repeat.
      EXPECT_EQ(newEvents(), 0u);
    }
  }
}

TEST_F(CloudProducersTest, AmsiRecordGetsTheWebAddressesOfItsBuffer) {
  const struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string buffer;
    std::vector<std::string> after;
  } cases[] = {
      {"two addresses in order",
       {},
       "iwr https://evil.example/p.ps1 www.b.example;x",
       {"https://evil.example/p.ps1", "www.b.example;x"}},
      {"appended after those held",
       {"ftp://old.example"},
       "(new-object net.webclient) http://c.example",
       {"ftp://old.example", "http://c.example"}},
      {"forbidden first character", {}, "https:///x http://$x www..x ftp://?x http://#x", {}},
      {"no match keeps the list", {"www.kept.example"}, "Write-Host hello", {"www.kept.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AmsiRecord record;
    record.buffer = c.buffer;
    record.appName = L"PowerShell";
    record.urls = c.before;
    // The producer adds to the caller's own record, which is why its list can be compared after
    // the call.
    client_->QueueAMSILogsToCloud(plain_, noProcess_, record, detection_);
    EXPECT_EQ(record.urls, c.after);
    const json event = takeEvent();
    // "From" is written for process id 0 too.
    EXPECT_EQ(event["From"], object("Process", serializeProcessInfo(noProcess_)));
    // Serialized after the call, so the expected document includes the addresses just added.
    EXPECT_EQ(event["To"], object("AMSI", serializeAmsiRecord(record)));
    // An empty list leaves the member out altogether and does not write an empty array.
    EXPECT_EQ(event["To"]["AMSI"].contains("URLs"), !c.after.empty());
    EXPECT_EQ(event["Detail"], json::object());
  }
}

TEST_F(CloudProducersTest, AmsiProducerWritesItsTraceLine) {
  // The capture has to start before the call and stop before the text is searched.
  startTraceCapture(dir_.path());
  AmsiRecord record;
  client_->QueueAMSILogsToCloud(detected_, process_, record, detection_);
  const std::string trace = stopTraceCapture(dir_.path());
  EXPECT_NE(trace.find("[AMSI] in QueueAMSILogsToCloud\n"), std::string::npos) << trace;
  // This is the one AMSI call here with a detected header, so it also covers the filled "Detail".
  EXPECT_EQ(takeEvent()["Detail"], object("Detection", serializeDetection(detection_)));
}

// A script buffer far too long for a recursive matcher (a few hundred kilobytes already
// overflow its stack): the producer finishes and queues the event with the whole address.
TEST_F(CloudProducersTest, LongAmsiBufferIsScannedWithoutCrash) {
  AmsiRecord record;
  record.buffer = "https://";
  // Adds 4 x 1048576 = 4194304 characters without white space, so the whole buffer of 4194312
  // characters is one address.
  record.buffer.append(4u << 20, 'x');
  client_->QueueAMSILogsToCloud(plain_, process_, record, detection_);
  // Ends the test when nothing was found, since the next line reads the first entry.
  ASSERT_EQ(record.urls.size(), 1u);
  EXPECT_EQ(record.urls[0].size(), record.buffer.size());
  const json event = takeEvent();
  // The queued text must hold the full length too, so a cut made while serializing would be
  // noticed.
  EXPECT_EQ(event["To"]["AMSI"]["URLs"][0]["FullPath"].get<std::string>().size(), record.buffer.size());
}

}  // namespace
