// The servers' file requests: what each request uploads, as the fake peer parses the multipart
// body, what is never opened or sent, and the upload thread's order and waiting.
#include "cloud_manager/CommandLoops.h"
#include "cloud_manager/UploadRequests.h"
#include "cloud_manager/support/EdrPeerFixture.h"
#include "common/TraceCapture.h"
#include "scanner/caches/FileHashCache.h"
#include "service/QuarantineStore.h"
#include "settings/QuarantineEntry.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;

// Appends two lowercase digits per byte, high half first, so 0xAF becomes "af" and a digest gives
// 64 characters. The lowercase matters: upper() below turns it into the capitals variant for the
// requests that test case-insensitive matching.
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// One uploaded file as the peer parsed it.
struct Sent {
  std::string fileName;
  std::string bytes;
  // Lets whole vectors of uploads be compared in one EXPECT_EQ, where the order of the uploads
  // counts as well as their names and bytes.
  bool operator==(const Sent& other) const { return fileName == other.fileName && bytes == other.bytes; }
};
// GoogleTest uses this to print a mismatch. It gives the size in place of the content, as the
// bytes may be binary and run to hundreds of thousands.
std::ostream& operator<<(std::ostream& out, const Sent& sent) {
  return out << "{" << sent.fileName << ", " << sent.bytes.size() << " bytes}";
}

class UploadRequestsTest : public EdrPeerFixture {
 protected:
  void SetUp() override {
    EdrPeerFixture::SetUp();
    // The quarantine copies are looked up under the data directory: the test's own.
    dataDirectory = fromUtf8(dir_.path() + "/");
    // A quarantined file: its copy holds the scrambled bytes under a name of its own.
    original_ = std::string("MZ quarantined\0content", 22) + std::string(5000, 'q');
    // Scrambling works in place, so it runs on a second string and original_ keeps the plain bytes
    // that an upload is expected to carry. The explicit length 22 above keeps the embedded zero
    // byte and the text after it, making 5022 bytes in all.
    std::string scrambled = original_;
    scrambleQuarantineBytes(scrambled.data(), scrambled.size());
    dir_.write("quarantine/copy-1.qrn", scrambled);
    quarantinedSha_ = sha256Hex(original_);
    // This row carries the digest of the unscrambled bytes, which differs from the digest of
    // copy-1.qrn as it lies on disk.
    addQuarantined(L"evil.exe", L"/home/u/Evil.exe", L"copy-1.qrn", quarantinedSha_);
    plain_ = dir_.write("files/report.txt", "the file as it is on disk");
    plainSha_ = sha256Hex("the file as it is on disk");
  }
  void TearDown() override {
    // The rows are deleted while the fixture's settings are still in use, before the base class
    // tears down.
    for (const QuarantineEntry& entry : settings()->listQuarantine()) settings()->deleteQuarantineEntry(entry.id);
    EdrPeerFixture::TearDown();
  }

  // Returns void because ASSERT_GT needs that. A failed assertion ends only this helper, and the
  // calling test runs on.
  void addQuarantined(const std::wstring& name, const std::wstring& location, const std::wstring& curname,
                      const std::string& sha256) {
    QuarantineEntry entry;
    entry.filename = name;
    entry.originalLocation = location;
    entry.curname = curname;
    entry.sha256 = sha256;
    entry.malwareName = L"Test.Sample";
    ASSERT_GT(settings()->addQuarantineEntry(entry), 0);
  }

  // The uploads a request made, each checked for the form fields in order.
  std::vector<Sent> uploadsOf(const FakeCloudServer& server, const std::string& taskId, size_t from = 0) {
    std::vector<Sent> sent;
    // The peer's record grows through the whole test, so a caller that makes several requests
    // passes the count taken before its own as the starting index.
    const std::vector<json> uploads = requestsTo(server, kUploadPath);
    for (size_t i = from; i < uploads.size(); ++i) {
      const json& parts = uploads[i]["parts"];
      EXPECT_EQ(parts.size(), 5u);
      // The check above does not stop the function, so a malformed upload is skipped here to keep
      // the indexes below valid. It is then also absent from the result.
      if (parts.size() != 5u) continue;
      EXPECT_EQ(parts[0]["name"], "files");
      const std::pair<const char*, std::string> fields[] = {
          {"TaskID", taskId}, {"UploadToken", kUploadToken}, {"ID", ""}, {"IP", ""}};
      // Part 0 is the file and the four text fields follow it, hence the shift by one: fields[0],
      // TaskID, is compared with parts[1]. The peer hands over part contents in base64, so they
      // are decoded first.
      for (size_t f = 0; f < 4; ++f) {
        EXPECT_EQ(parts[f + 1]["name"], fields[f].first);
        EXPECT_EQ(base64Decode(parts[f + 1]["data"]), fields[f].second) << fields[f].first;
      }
      // A file name that is not a string is recorded as "", so an upload without a name compares
      // equal to one with an empty name.
      sent.push_back({parts[0]["filename"].is_string() ? parts[0]["filename"].get<std::string>() : "",
                      base64Decode(parts[0]["data"])});
    }
    return sent;
  }

  std::string original_;
  std::string quarantinedSha_;
  std::string plain_;
  std::string plainSha_;
};

// Flags 1 takes only the quarantined copy, 2 only the file on disk, and 0 or no Flags at all tries
// both, copy first. The table runs each request once per kind of server and expects the same
// uploads from both.
TEST_F(UploadRequestsTest, FlagsDigestAndSizeChooseWhatIsUploaded) {
  auto server = serve();
  const std::string diskBytes = readText(plain_);
  const Sent copy{"evil.exe", original_};
  const Sent file{"report.txt", diskBytes};
  const std::string otherSha = sha256Hex("something else");
  // The file has 25 bytes. With a digest that does not match, Size 25 still lets it go, while Size
  // 26 or no Size holds it back.
  const int64_t size = static_cast<int64_t>(diskBytes.size());
  struct Case {
    const char* name;
    json request;
    std::vector<Sent> uploads;
  } cases[] = {
      {"flags 0 with digest and path: copy, then file",
       {{"Flags", 0}, {"SHA256", quarantinedSha_}, {"Path", plain_}, {"Size", size}},
       {copy, file}},
      {"flags 1 without digest: nothing from the quarantine", {{"Flags", 1}}, {}},
      {"flags 1 with digest: the copy alone", {{"Flags", 1}, {"SHA256", quarantinedSha_}}, {copy}},
      {"flags 1 with the copy's digest in capitals", {{"Flags", 1}, {"SHA256", upper(quarantinedSha_)}}, {copy}},
      {"flags 2 with the file's digest in capitals",
       {{"Flags", 2}, {"Path", plain_}, {"SHA256", upper(plainSha_)}},
       {file}},
      {"digest differs, size equal", {{"Flags", 2}, {"Path", plain_}, {"SHA256", otherSha}, {"Size", size}}, {file}},
      {"digest differs, no size", {{"Flags", 2}, {"Path", plain_}, {"SHA256", otherSha}}, {}},
      {"digest differs, size differs", {{"Flags", 2}, {"Path", plain_}, {"SHA256", otherSha}, {"Size", size + 1}}, {}},
      {"no digest, flags 0, path", {{"Path", plain_}}, {file}},
      {"flags 2 without path", {{"Flags", 2}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool toEdr : {true, false}) {
      const size_t before = requestsTo(*server, kUploadPath).size();
      // The table entry is const and shared by both rounds, so the keys are added to a copy.
      // TaskID has to be set before buildUploadExtraFields is called, as that reads the request.
      json request = c.request;
      request["TaskID"] = "task-1";
      request["forEDR"] = toEdr;
      uploadRequestedFile(request, buildUploadExtraFields(request), toEdr);
      EXPECT_EQ(uploadsOf(*server, "task-1", before), c.uploads) << (toEdr ? "EDR" : "vendor");
    }
  }
  // After all the uploads the file on disk must still have the bytes read at the start.
  EXPECT_EQ(readText(plain_), diskBytes);
}

// The servers ask for a quarantined file by the digest its detection reported, the file's own;
// the copy's digest keeps working, and a row of an older build (the copy's digest alone) is
// found the way it always was.
TEST_F(UploadRequestsTest, QuarantinedFileIsFoundByItsOwnDigestAndByItsCopys) {
  auto server = serve();
  FileHashCache hashes(dataDirectory);
  QuarantineStore quarantine(*settings(), hashes, dataDirectory);
  const std::string bytes = "MZ detected" + std::string(300000, 'd');
  int32_t id = -1;
  std::wstring copyPath;
  ASSERT_EQ(quarantine.storeInQuarantine(fromUtf8(dir_.write("files/detected.exe", bytes)), &id, L"Test.Sample",
                                         nullptr, &copyPath),
            kQuarantineStored);
  const std::string ownSha = sha256Hex(bytes);
  const std::string copySha = sha256Hex(readText(toUtf8(copyPath)));
  // If both digests were equal, the cases for the file's own digest and for the copy's would prove
  // the same thing.
  ASSERT_NE(ownSha, copySha);

  std::string oldBytes = "an old quarantined file";
  std::string oldCopy = oldBytes;
  scrambleQuarantineBytes(oldCopy.data(), oldCopy.size());
  dir_.write("quarantine/old.qrn", oldCopy);
  // The row holds only the digest of the scrambled bytes. A request with the plain file's digest
  // therefore matches no row, which the last case expects.
  addQuarantined(L"old.exe", L"/x/old.exe", L"old.qrn", sha256Hex(oldCopy));

  const Sent detected{"detected.exe", bytes};
  const Sent old{"old.exe", oldBytes};
  const struct {
    const char* name;
    std::string sha256;
    std::vector<Sent> uploads;
  } cases[] = {
      {"own digest", ownSha, {detected}},
      {"own digest in capitals", upper(ownSha), {detected}},
      {"copy's digest", copySha, {detected}},
      {"old row by its copy's digest", sha256Hex(oldCopy), {old}},
      {"old row by its file's digest: not known", sha256Hex(oldBytes), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = requestsTo(*server, kUploadPath).size();
    // Flags 1 without a Path leaves the quarantine as the only source, so an upload here can come
    // only from the digest lookup.
    const json request = {{"Flags", 1}, {"SHA256", c.sha256}, {"TaskID", "task-q"}};
    uploadRequestedFile(request, buildUploadExtraFields(request), true);
    EXPECT_EQ(uploadsOf(*server, "task-q", before), c.uploads);
  }
}

TEST_F(UploadRequestsTest, PathWithoutSlashGoesUnnamedAndMissingTaskIdIsEmpty) {
  auto server = serve();
  dir_.write("bare.bin", "bare bytes");
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  // The relative path below resolves against the working directory, which belongs to the whole
  // process. It is put back before the result is checked, so a failed comparison cannot leave it
  // changed.
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  // There is no TaskID here, and uploadsOf is given "" to check that the form field is still sent,
  // but empty.
  const json request = {{"Flags", 2}, {"Path", "bare.bin"}};
  uploadRequestedFile(request, buildUploadExtraFields(request), true);
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_EQ(uploadsOf(*server, ""), (std::vector<Sent>{{"", "bare bytes"}}));
}

TEST_F(UploadRequestsTest, LinksFifosMissingFilesAndForeignCopyNamesSendNothingAndLeaveNothing) {
  auto server = serve();
  // Nothing ever writes to this fifo, so a plain blocking open for reading would hang the test
  // rather than fail it.
  ASSERT_EQ(::mkfifo(dir_.file("files/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(plain_, dir_.file("files/link"));
  // Quarantine rows whose copy is a link, or whose copy name leaves the quarantine folder.
  std::filesystem::create_symlink(plain_, dir_.file("quarantine/linked.qrn"));
  // The row's digest is that of the link's target, so a mismatched digest cannot be what keeps
  // this copy from being sent.
  addQuarantined(L"a", L"/x/a", L"linked.qrn", plainSha_);
  dir_.write("outside.qrn", readText(plain_));
  // The added "!" gives this row a digest of its own. With plainSha_ the last request would match
  // the linked row as well, and the two refusals could not be told apart.
  const std::string outsideSha = sha256Hex(readText(plain_) + "!");
  addQuarantined(L"b", L"/x/b", L"../outside.qrn", outsideSha);

  const json requests[] = {
      {{"Flags", 2}, {"Path", dir_.file("files/fifo")}},
      {{"Flags", 2}, {"Path", dir_.file("files/link")}},
      {{"Flags", 2}, {"Path", dir_.file("files/missing")}},
      {{"Flags", 1}, {"SHA256", plainSha_}},
      {{"Flags", 1}, {"SHA256", outsideSha}},
  };
  for (const json& request : requests) {
    SCOPED_TRACE(request.dump());
    uploadRequestedFile(request, buildUploadExtraFields(request), true);
  }
  EXPECT_TRUE(requestsTo(*server, kUploadPath).empty());
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_.file("files/missing"))));
  EXPECT_TRUE(std::filesystem::is_fifo(dir_.file("files/fifo")));
  EXPECT_EQ(readText(plain_), "the file as it is on disk");

  // The row was stored with /home/u/Evil.exe, so this lookup succeeds only if letter case is
  // ignored.
  EXPECT_EQ(quarantinePathsOf(L"/HOME/u/evil.EXE"),
            (std::vector<std::wstring>{dataDirectory + L"quarantine/copy-1.qrn"}));
  EXPECT_TRUE(quarantinePathsOf(L"/x/b").empty()) << "a copy name outside the folder is no copy";
}

TEST_F(UploadRequestsTest, QueueWaitsWhileReportingIsOffThenUploadsInArrivalOrderWithoutLoggingTheToken) {
  auto server = serve();
  settings()->setInt("Telvo.Enabled", 0, true);
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back("queued-" + std::to_string(i) + ".txt");
    dir_.write("files/" + names.back(), "bytes " + std::to_string(i));
  }
  // Through the command loops' "send", one command per server.
  const json edrReply = {{"ok", true},
                         {"cmds",
                          {{{"cmd", "send"},
                            {"id", "edr-task"},
                            {"WantedFile",
                             {{{"Flags", 2}, {"Path", dir_.file("files/" + names[0])}},
                              {{"Flags", 2}, {"Path", dir_.file("files/" + names[1])}}}}}}}};
  const json vendorReply = {{"ok", true},
                            {"cmds",
                             {{{"cmd", "send"},
                               {"id", "vendor-task"},
                               {"WantedFile", {{{"Flags", 2}, {"Path", dir_.file("files/" + names[2])}}}}}}}};
  // Both calls only fill the queue: two files from the EDR reply, then one from the vendor reply.
  // That fixes the arrival order checked at the end.
  runCommands(edrReply, true);
  runCommands(vendorReply, false);
  ASSERT_EQ(UploadQueue::instance().size(), 3u);

  // Clears every loop's body so that the upload thread alone runs. The install has to come after
  // this, or its body would be cleared too.
  for (int i = 0; i < kCloudThreadCount; ++i) setCloudThreadBody(static_cast<CloudThread>(i), nullptr);
  installUploadQueueThread();
  startTraceCapture(dir_.path());
  setCloudThreadsRunning(true);
  const int64_t started = fakeNow();
  EXPECT_TRUE(eventually([&] { return fakeNow() >= started + 3; })) << "the thread waits a second at a time";
  // At least three seconds of the fake clock have passed with reporting off, and the queue must be
  // untouched.
  EXPECT_EQ(UploadQueue::instance().size(), 3u);
  EXPECT_TRUE(requestsTo(*server, kUploadPath).empty());

  settings()->setInt("Telvo.Enabled", 1, true);
  EXPECT_TRUE(eventually([&] { return requestsTo(*server, kUploadPath).size() == 3; }));
  // The threads are stopped before the capture is read and the loop bodies are put back.
  setCloudThreadsRunning(false);
  const std::string log = stopTraceCapture(dir_.path());
  setCloudThreadBody(kUploadLoop, nullptr);
  setCloudThreadBody(kVendorCloudLoop, &vendorCloudThread);
  setCloudThreadBody(kEdrServerLoop, &edrServerThread);

  const std::vector<json> uploads = requestsTo(*server, kUploadPath);
  ASSERT_EQ(uploads.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The first two uploads belong to edr-task and the third to vendor-task, so one queue serves
    // both servers in order.
    EXPECT_EQ(uploads[i]["parts"][0]["filename"], names[i]);
    EXPECT_EQ(base64Decode(uploads[i]["parts"][1]["data"]), i < 2 ? "edr-task" : "vendor-task");
  }
  EXPECT_NE(log.find("/api/file/upload2"), std::string::npos) << "the capture saw the uploads";
  // uploadsOf shows elsewhere that the token travels as a form field. The check above rules out an
  // empty log, which would pass this one for no reason.
  EXPECT_EQ(log.find(kUploadToken), std::string::npos);
}

// One command asks for three files more than the limit. The first kLimit are kept and the last
// three refused, so a full queue turns away newcomers and /f0 is still at the front. The exact
// count of 3 relies on the refusal counter starting at zero.
TEST_F(UploadRequestsTest, QueueIsBoundedAndCountsWhatItRefuses) {
  json wanted = json::array();
  for (size_t i = 0; i < UploadQueue::kLimit + 3; ++i) wanted.push_back(json{{"Path", "/f" + std::to_string(i)}});
  runCommands(json{{"ok", true}, {"cmds", {{{"cmd", "send"}, {"id", "many"}, {"WantedFile", wanted}}}}}, true);
  EXPECT_EQ(UploadQueue::instance().size(), UploadQueue::kLimit);
  EXPECT_EQ(UploadQueue::instance().refused(), 3u);
  EXPECT_EQ((*UploadQueue::instance().takeFront())["Path"], "/f0");
}

}  // namespace
