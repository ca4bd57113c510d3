// The cloud manager's HTTPS transport against the fake cloud service / EDR server: what a post
// and an upload put on the wire, which server is reached and how, which certificates are
// refused, and what the EDR server's status settings record.
#include "cloud_manager/HttpsTransport.h"
#include "cloud_manager/VendorFile.h"
#include "cloud_manager/support/FakeCloudServer.h"
#include "cloud_manager/support/CloudManagerTestHooks.h"
#include "common/SilentMountChecks.h"
#include "common/TempDir.h"
#include "foundation/TextEncoding.h"
#include "service/QuarantineStore.h"
#include "settings/SettingsDatabase.h"
#include "transfer/support/TlsTestPair.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using nlohmann::json;

// Holds the settings database for the whole suite. It is made in SetUpTestSuite() and deleted in
// TearDownTestSuite(), after the database has been closed.
TempDir* suiteDirectory = nullptr;

// A file that cannot be opened yields an empty string, not an error, so callers see a failed
// comparison.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream whole;
  whole << in.rdbuf();
  return whole.str();
}

std::string inflateText(const std::string& packed) {
  // Room for 1 MiB of unpacked text. Anything longer makes uncompress() fail and ends in the
  // marker text below.
  std::string out(1 << 20, '\0');
  // Goes in as the buffer's capacity and comes back as the unpacked length, to which the string is
  // then cut.
  uLongf length = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(packed.data()),
                 packed.size()) != Z_OK)
    return "<not a zlib stream>";
  out.resize(length);
  return out;
}

SettingsDatabase* settings() { return SettingsDatabase::instance(); }

void setText(const char* name, const std::string& value) { settings()->setText(name, fromUtf8(value), true); }

// The order matters: the upload test expects the file part first and then these four fields as
// they stand here.
const json kUploadForm = {
    {"fileName", "sample.bin"},
    {"fieldName", "files"},
    {"extraFields",
     {{{"name", "TaskID"}, {"value", "7"}},
      {{"name", "UploadToken"}, {"value", "token"}},
      {{"name", "ID"}, {"value", "guid-1"}},
      {{"name", "IP"}, {"value", "10.0.0.1"}}}},
};

// Fixture for posts and uploads over real TLS connections to local fake servers. A test chooses
// the EDR server through "Telvo.URL" and "Telvo.ServerCertificate", or the vendor through a vendor
// file in its own directory, and then compares the returned reply with what the server logged.
class HttpsTransportTest : public CertificateSuite {
 protected:
  static void SetUpTestSuite() {
    // The base class comes first and is torn down last, because serve() and caPem() read the
    // certificates it provides.
    CertificateSuite::SetUpTestSuite();
    // The proxy is the settings' alone here: none from the environment.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(name);
    // libcurl's global set-up is done once, before the first transfer, and is matched by the
    // clean-up at the end of the suite.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
    suiteDirectory = new TempDir;
    settings()->open(suiteDirectory->file("vexo_001.dat"));
    ASSERT_TRUE(settings()->isOpen());
    // Read before any test enters a private namespace.
    FakeCloudServer::script();
  }
  static void TearDownTestSuite() {
    // The database is closed while its directory still exists; deleting the directory comes after.
    settings()->close();
    delete suiteDirectory;
    suiteDirectory = nullptr;
    curl_global_cleanup();
    CertificateSuite::TearDownTestSuite();
  }

  void SetUp() override {
    setText("Telvo.URL", "");
    // Pins the suite's own CA, so a server from serve() with the default certificate is accepted
    // unless a test changes the pin.
    setText("Telvo.ServerCertificate", caPem());
    settings()->setInt("CC.ProxyType", 0, true);
    // Marker values, here and for "EDR.CurlResult". A post to the EDR server writes 1 or 0, so a 7
    // found afterwards means the status was not touched.
    settings()->setInt("EDR.Status", 7, true);
    setText("EDR.CurlResult", "before");
    // Only the path is set. Until a test calls writeVendorFile() there is no vendor file and
    // vendor requests fail.
    setVendorFilePathForTesting(dir_.file("vendor.json"));
  }
  // The path is global and this test's directory is about to go, so it is pointed at a name no
  // test here creates.
  void TearDown() override { setVendorFilePathForTesting(dir_.file("absent.json")); }

  static std::string caPem() { return readText(certificates() + "/ca.pem"); }

  // A server with one of the suite's certificates (all share "server.key").
  std::unique_ptr<FakeCloudServer> serve(const std::string& certificate = "server.pem",
                                         const json& replies = json::object()) {
    // The replies are keyed by request path, and several for one path are handed out in order.
    return std::make_unique<FakeCloudServer>(dir_.path(), certificates() + "/" + certificate,
                                             certificates() + "/server.key", replies);
  }

  void writeVendorFile(const std::vector<std::string>& urls, const std::string& ca, mode_t mode = 0600) {
    // Writes the vendor file with the given base URLs and CA. The default mode matters, since a
    // file others can read is refused.
    const std::string path = dir_.write(
        "vendor.json", json{{"baseUrls", urls}, {"caCertificate", ca}, {"uploadToken", "secret-token"}}.dump());
    // Set explicitly, so the result does not depend on the umask or on the mode of a file already
    // there.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // The fallbacks here and below match no value the tests expect, so a missing setting cannot pass
  // for a recorded one.
  int32_t edrStatus() { return settings()->getInt("EDR.Status", -1); }
  std::string edrCurlResult() { return settings()->getString("EDR.CurlResult", "?"); }

  TempDir dir_;
};

// Fields of the logged requests that were answered (handshake failures log no "path").
std::vector<json> answered(const FakeCloudServer& server) {
  std::vector<json> seen;
  for (const json& request : server.requests())
    if (request.contains("path")) seen.push_back(request);
  return seen;
}

// The same post goes to the EDR server and then to the vendor, and both must look alike on the
// wire. The EDR status is read last, after the vendor post had its chance to disturb it.
TEST_F(HttpsTransportTest, PostTravelsAsBase64OfZlibLabelledJsonToEitherServer) {
  const std::string reply = R"({"ok": true, "cmds": []})";
  auto server = serve("server.pem", {{"/api/cloud2/send", {{{"body", reply}}}}});
  setText("Telvo.URL", server->url());
  writeVendorFile({server->url()}, caPem());
  const std::string body = R"({"Client": {"name": "h\u00f6st"}, "CloudData": [{"a": 1}, {"b": "x"}]})";
  for (const bool toEdrServer : {true, false}) {
    SCOPED_TRACE(toEdrServer ? "EDR server" : "vendor");
    EXPECT_EQ(postToServer(settings(), body, "/api/cloud2/send", toEdrServer), reply);
  }
  const std::vector<json> requests = answered(*server);
  ASSERT_EQ(requests.size(), 2u);
  for (const json& request : requests) {
    EXPECT_EQ(request["target"], "/api/cloud2/send?z=1");
    EXPECT_EQ(request["userAgent"], "3.2.5.351");
    EXPECT_EQ(request["contentType"], "application/json");
    // The outer decoding undoes the log's own base64. The inner one undoes the transport's, and
    // what is left is the zlib stream.
    EXPECT_EQ(inflateText(base64Decode(base64Decode(request["body"]))), body);
    EXPECT_EQ(request["json"], body);
  }
  EXPECT_EQ(edrStatus(), 1);
  EXPECT_EQ(edrCurlResult(), "");
}

// A post appends its path to the base URL as it stands, so a base ending in a slash gives "//api".
// An upload joins the two with a single slash either way.
TEST_F(HttpsTransportTest, EdrBaseUrlJoinsPostsAsTheyAreAndUploadsWithOneSlash) {
  auto server = serve();
  const std::string file = dir_.write("upload.bin", "abc");
  struct Case {
    const char* baseEnd;
    bool upload;
    const char* target;
  } cases[] = {
      {"", false, "/api/cloud2/send?z=1"},
      {"/", false, "//api/cloud2/send?z=1"},
      {"", true, "/api/file/upload2"},
      {"/", true, "/api/file/upload2"},
  };
  for (const Case& c : cases) {
    setText("Telvo.URL", server->url() + c.baseEnd);
    if (c.upload) {
      const int fd = openUploadFile(pathToWide(file));
      // The caller opens the file and hands over a descriptor; it also closes it after the upload.
      ASSERT_GE(fd, 0);
      EXPECT_NE(uploadFileToServer(settings(), "/api/file/upload2", kUploadForm, fd, false, true), "");
      ::close(fd);
    } else {
      EXPECT_NE(postToServer(settings(), "{}", "/api/cloud2/send", true), "");
    }
    const std::vector<json> requests = answered(*server);
    ASSERT_FALSE(requests.empty());
    // One server serves all four cases and its log keeps growing, so the last entry belongs to the
    // current case.
    EXPECT_EQ(requests.back()["target"], c.target) << "base ending '" << c.baseEnd << "'";
  }
}

// Three outcomes of an EDR post: answered, refused connection and no URL at all. Even the last,
// where there is no server to reach, must replace both settings.
TEST_F(HttpsTransportTest, StatusSettingsRecordTheLastEdrPost) {
  auto server = serve();
  struct Case {
    const char* name;
    std::string base;
    int32_t status;
    bool replied;
  } cases[] = {
      {"answered", server->url(), 1, true},
      {"refused", "https://127.0.0.1:" + std::to_string(refusedPort()), 0, false},
      {"empty URL", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored for each case, or a value left by the previous one could pass for this one's
    // result.
    settings()->setInt("EDR.Status", 7, true);
    setText("EDR.CurlResult", "before");
    setText("Telvo.URL", c.base);
    EXPECT_EQ(postToServer(settings(), "{}", "/api/cloud2/send", true).empty(), !c.replied);
    EXPECT_EQ(edrStatus(), c.status);
    if (c.replied)
      EXPECT_EQ(edrCurlResult(), "");
    else
      EXPECT_NE(edrCurlResult(), "") << "libcurl's message";
    // Holds for success and failure alike: the old message never stays behind.
    EXPECT_NE(edrCurlResult(), "before");
  }
}

// The vendor file may name several base URLs, which are tried in order until one answers. Vendor
// posts leave the EDR status settings alone whether they succeed or fail.
TEST_F(HttpsTransportTest, VendorSecondUrlAnswersWhenTheFirstRefusesAndStatusStaysUntouched) {
  auto server = serve("server.pem", {{"/api/cloud2/send", {{{"body", "second"}}}}});
  const std::string refused = "https://127.0.0.1:" + std::to_string(refusedPort());
  writeVendorFile({refused, server->url()}, caPem());
  EXPECT_EQ(postToServer(settings(), "{}", "/api/cloud2/send", false), "second");
  EXPECT_EQ(answered(*server).size(), 1u);

  // With both URLs refusing, the post gives up and returns an empty reply.
  writeVendorFile({refused, refused}, caPem());
  EXPECT_EQ(postToServer(settings(), "{}", "/api/cloud2/send", false), "");
  EXPECT_EQ(edrStatus(), 7);
  EXPECT_EQ(edrCurlResult(), "before");
}

// Each case leaves a vendor file that must not be used. Neither a post nor an upload may then
// contact the server, although it is running and would answer.
TEST_F(HttpsTransportTest, NoVendorRequestWithoutATrustworthyVendorFile) {
  auto server = serve();
  const std::string file = dir_.write("upload.bin", "abc");
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(dir_.file("vendor.json")); }},
      {"readable by others", [&] { writeVendorFile({server->url()}, caPem(), 0644); }},
      {"symbolic link",
       [&] {
         // The file behind the link has good content and mode 0600, so being a link is the one
         // thing wrong with it.
         writeVendorFile({server->url()}, caPem());
         std::filesystem::rename(dir_.file("vendor.json"), dir_.file("real.json"));
         std::filesystem::create_symlink(dir_.file("real.json"), dir_.file("vendor.json"));
       }},
      {"plain http only", [&] { writeVendorFile({"http://127.0.0.1:" + std::to_string(server->port())}, caPem()); }},
      {"not JSON", [&] { dir_.write("vendor.json", "baseUrls=https://127.0.0.1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left. After the link case this takes away the link itself;
    // otherwise the next write would go through it into real.json.
    std::filesystem::remove(dir_.file("vendor.json"));
    c.arrange();
    EXPECT_EQ(postToServer(settings(), "{}", "/api/cloud2/send", false), "");
    // A proper file is offered for upload, so the empty result can only come from the vendor file.
    const int fd = openUploadFile(pathToWide(file));
    EXPECT_EQ(uploadFileToServer(settings(), "/api/file/upload2", kUploadForm, fd, false, false), "");
    ::close(fd);
    // Checks the raw log and not answered(), so even a failed handshake would show up here.
    EXPECT_TRUE(server->requests().empty());
  }
}

TEST_F(HttpsTransportTest, RepliesArriveWholeWhateverTheirStatus) {
  // The first post gets the error status and the second the long body. The caller receives the
  // body in both cases, as the HTTP status does not turn a reply into a failure.
  auto server =
      serve("server.pem",
            {{"/api/cloud2/send",
              {{{"status", 500}, {"body", "server exploded"}}, {{"body", "0123456789abcdef"}, {"repeat", 12800}}}}});
  setText("Telvo.URL", server->url());
  EXPECT_EQ(postToServer(settings(), "{}", "/api/cloud2/send", true), "server exploded");
  const std::string large = postToServer(settings(), "{}", "/api/cloud2/send", true);
  // 16 characters repeated 12800 times. The length and the last block together show that no piece
  // was lost or cut.
  ASSERT_EQ(large.size(), 204800u);
  EXPECT_EQ(large.substr(large.size() - 16), "0123456789abcdef");
}

// A "VmRSS:" or "VmHWM:" figure of this process, in KiB; -1 when it cannot be read.
long statusKiB(const std::string& field) {
  std::istringstream status(readText("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature. The test is nested because a compiler without
// that macro could not parse it in a combined condition.
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
#else
constexpr bool kAddressSanitized = false;
#endif

// Replies up to the bound arrive whole; a longer one is refused as a failed post, logged, and
// never held: a server sending 64 MB leaves the daemon's peak memory where it was.
TEST_F(HttpsTransportTest, RepliesPastTheBoundAreRefusedWithoutBeingHeld) {
  const std::string ok = R"({"ok": true, "cmds": []})";
  // Far above the bound and above the memory allowance checked below, so holding the whole reply
  // would show.
  const int64_t huge = 64'000'000;
  // The first reply is padded to exactly kReplyLimit bytes, the longest that is still accepted.
  // The padding goes in front, so the accepted reply must end with the JSON text.
  auto server = serve(
      "server.pem",
      {{"/api/cloud2/send",
        {{{"body", ok}, {"pad", kReplyLimit - static_cast<int32_t>(ok.size())}}, {{"body", ok}, {"pad", huge}}}}});
  setText("Telvo.URL", server->url());
  testing::internal::CaptureStderr();
  const std::string whole = postToServer(settings(), "{}", "/api/cloud2/send", true);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(whole.size(), static_cast<size_t>(kReplyLimit));
  EXPECT_EQ(whole.substr(whole.size() - ok.size()), ok);
  EXPECT_EQ(edrStatus(), 1);

  // The peak starts again from what is resident now.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Writing 5 to clear_refs sets the peak, VmHWM, back to the present resident size. Without that,
  // a higher peak from earlier work would hide what this post needs.
  const long before = statusKiB("VmRSS:");
  ASSERT_GT(before, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(postToServer(settings(), "{}", "/api/cloud2/send", true), "");
  const std::string log = testing::internal::GetCapturedStderr();
  const long peak = statusKiB("VmHWM:");
  // The address sanitizer keeps freed blocks aside, so every buffer the reply grew through stays
  // resident there: the figure only means something in a plain build.
  if (!kAddressSanitized) {
    // 40 * 1024 KiB is 40 MiB. The refused reply is 64,000,000 bytes or 62,500 KiB, so collecting
    // it in full before refusing would exceed the allowance.
    EXPECT_LT(peak - before, 40 * 1024) << "KiB held while the reply came: " << peak - before;
  }
  EXPECT_NE(log.find("| ERROR | [CM] Reply of " + server->url() + "/api/cloud2/send?z=1 refused: longer than " +
                     std::to_string(kReplyLimit) + " bytes"),
            std::string::npos)
      << log.substr(0, 2000);
  // The earlier reply set the status to 1, so the 0 comes from the refusal.
  EXPECT_EQ(edrStatus(), 0) << "a failed post";
  EXPECT_EQ(edrCurlResult(), "reply too long");
}

// Runs `body` in a child in a private mount namespace whose system CA bundle also trusts
// `extraCa`; its exit code, or -1 when no namespace can be made here.
int withSystemBundleTrusting(const std::string& extraCa, const std::function<int()>& body) {
  // Read before the fork, since the tmpfs mounted in the child covers the directory the bundle
  // lies in.
  const std::string bundle = readText("/etc/ssl/certs/ca-certificates.crt") + "\n" + extraCa;
  const pid_t child = ::fork();
  if (child == 0) {
    // Mounts are made private throughout the tree first. Otherwise the tmpfs could propagate back
    // out of the new namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/etc/ssl/certs", "tmpfs", 0, "size=16m") != 0)
      ::_exit(100);
    // The fresh tmpfs is empty, so the bundle is written anew with the extra CA at its end.
    std::ofstream("/etc/ssl/certs/ca-certificates.crt") << bundle;
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 100 is reserved for a failed set-up, so the body must not return it. A child ended by a signal
  // is reported as -1 as well.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) return -1;
  return WEXITSTATUS(status);
}

// Tries a matching certificate, one for another host name, no pin, and one from a foreign CA, over
// both routes. The foreign CA is also put into the system bundle, to show that the system's trust
// does not stand in for the pin.
TEST_F(HttpsTransportTest, OnlyTheServersOwnNameUnderThePinnedCertificatePasses) {
  auto good = serve("server.pem");
  auto otherName = serve("otherhost.pem");
  auto secondCa = serve("foreign.pem");
  for (const bool toEdrServer : {true, false}) {
    SCOPED_TRACE(toEdrServer ? "EDR server" : "vendor");
    // Fills in the settings for both routes with the same server and pin; toEdrServer then decides
    // which of them is used.
    auto pinAndPost = [&](const FakeCloudServer& server, const std::string& pin) {
      setText("Telvo.URL", server.url());
      setText("Telvo.ServerCertificate", pin);
      writeVendorFile({server.url()}, pin);
      return postToServer(settings(), "{}", "/api/cloud2/send", toEdrServer);
    };
    EXPECT_NE(pinAndPost(*good, caPem()), "");
    EXPECT_EQ(pinAndPost(*otherName, caPem()), "") << "certificate for another name";
    EXPECT_EQ(pinAndPost(*good, ""), "") << "no pinned certificate";
    EXPECT_TRUE(answered(*otherName).empty());

    // A CA the system trusts is still not the pinned one.
    const std::string foreignCa = readText(certificates() + "/foreign-ca.pem");
    // The second round of the loop finds a request already logged by the first round's accepted
    // post, so the count is compared with the one before.
    const size_t before = answered(*secondCa).size();
    // The child's exit code is 1 when the reply was empty, that is, when the connection was
    // refused.
    const int refused = withSystemBundleTrusting(foreignCa, [&] { return pinAndPost(*secondCa, caPem()).empty(); });
    if (refused < 0) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(refused, 1) << "certificate from a CA of the system bundle";
    EXPECT_EQ(answered(*secondCa).size(), before);
    // The same server passes once its own CA is the pinned one: the refusal above was the trust's.
    EXPECT_EQ(withSystemBundleTrusting(foreignCa, [&] { return pinAndPost(*secondCa, foreignCa).empty(); }), 0);
  }
}

// The proxy settings are in force for both posts, but only the vendor's may go through the proxy.
TEST_F(HttpsTransportTest, HttpProxyCarriesVendorRequestsAndNeverEdrOnes) {
  auto server = serve();
  // Made without a certificate, it speaks plain HTTP and takes the CONNECT request that opens a
  // tunnel.
  FakeCloudServer proxy(dir_.path());
  settings()->setInt("CC.ProxyType", 1, true);
  setText("CC.ProxyServer", "127.0.0.1");
  settings()->setInt("CC.ProxyPort", proxy.port(), true);
  setText("Telvo.URL", server->url());
  writeVendorFile({server->url()}, caPem());

  EXPECT_NE(postToServer(settings(), "{}", "/api/cloud2/send", false), "");
  EXPECT_NE(postToServer(settings(), "{}", "/api/cloud2/result", true), "");
  const std::vector<json> tunnels = proxy.requests();
  // One tunnel for two posts. Both were answered by the server, so the EDR post reached it
  // directly.
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0]["connect"], "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(answered(*server).size(), 2u);
}

// The caller's flag decides whether the bytes are unscrambled on their way out. With the flag set
// the original arrives, and without it the file goes as it lies on disk.
TEST_F(HttpsTransportTest, QuarantinedCopyUploadsAsTheOriginalBytes) {
  auto server = serve();
  setText("Telvo.URL", server->url());
  writeVendorFile({server->url()}, caPem());
  std::string original(70000, '\0');
  // As 7 has no common factor with 256, the pattern runs through all byte values before repeating,
  // zero bytes included: i = 37 gives 259 % 256 = 3.
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 7 % 256);
  std::string scrambled = original;
  scrambleQuarantineBytes(scrambled.data(), scrambled.size());
  const std::string copy = dir_.write("copy.qrn", scrambled);
  const int fd = openUploadFile(pathToWide(copy));
  ASSERT_GE(fd, 0);
  // The descriptor is opened for reading only, so an upload cannot write to the file through it.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);

  struct Case {
    bool toEdrServer;
    bool scrambledFlag;
    const std::string& expected;
  } cases[] = {{true, true, original}, {false, true, original}, {true, false, scrambled}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.toEdrServer ? "EDR" : "vendor") + (c.scrambledFlag ? " scrambled" : " plain"));
    // The same descriptor serves all three uploads. Each must send the file from its beginning,
    // wherever the previous one left the read position.
    EXPECT_NE(uploadFileToServer(settings(), "/api/file/upload2", kUploadForm, fd, c.scrambledFlag, c.toEdrServer), "");
    const json parts = answered(*server).back()["parts"];
    // The file and the four extra fields.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0]["name"], "files");
    EXPECT_EQ(parts[0]["filename"], "sample.bin");
    // Compared inside EXPECT_TRUE, so a failure does not print two strings of 70000 bytes.
    EXPECT_TRUE(base64Decode(parts[0]["data"]) == c.expected);
    const char* fields[][2] = {{"TaskID", "7"}, {"UploadToken", "token"}, {"ID", "guid-1"}, {"IP", "10.0.0.1"}};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(parts[i + 1]["name"], fields[i][0]);
      EXPECT_EQ(base64Decode(parts[i + 1]["data"]), fields[i][1]);
    }
  }
  ::close(fd);
  // The unscrambling happens on the data being sent; the copy on disk stays scrambled.
  EXPECT_EQ(readText(copy), scrambled);
}

// Four names that must not open: a pipe, a link, nothing at all and a directory. The returned -1
// is then passed on to the upload, which has to give up before it contacts the server.
TEST_F(HttpsTransportTest, UploadsOfAnythingButARegularFileSendNothingAndCreateNothing) {
  auto server = serve();
  setText("Telvo.URL", server->url());
  const std::string target = dir_.write("target.bin", "kept");
  // Nobody writes to this pipe. An ordinary blocking open for reading would wait here forever, so
  // the open has to return at once.
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(target, dir_.file("link"));
  std::filesystem::create_directory(dir_.file("folder"));
  for (const char* name : {"fifo", "link", "missing", "folder"}) {
    SCOPED_TRACE(name);
    const int fd = openUploadFile(pathToWide(dir_.file(name)));
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(uploadFileToServer(settings(), "/api/file/upload2", kUploadForm, fd, false, true), "");
  }
  // symlink_status() does not follow links, so anything created under the name would be noticed,
  // even a dangling link.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_.file("missing"))));
  EXPECT_TRUE(std::filesystem::is_fifo(dir_.file("fifo")));
  EXPECT_EQ(readText(target), "kept");
  EXPECT_TRUE(server->requests().empty());
}

// A server names a file on a FUSE file system a user serves, through the mount or a link onto
// it: nothing is opened and nothing waits on the user's server; a file beside it still opens.
TEST_F(HttpsTransportTest, UploadsNeverAskAFileSystemAUserServes) {
  if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::filesystem::create_directory(dir_.file("mount"));
  // A link in the directory part of the path, unlike the test above, where the last component is
  // the link.
  std::filesystem::create_directory_symlink(dir_.file("mount"), dir_.file("onto-mount"));
  const std::string beside = dir_.write("beside.bin", "sent");
  // Builds a check to be run later, which is why the path is captured by value. An empty string
  // means passed; other text describes the failure.
  const auto refused = [](const std::string& path) -> SilentMountCheck {
    return [path] {
      const int fd = openUploadFile(pathToWide(path));
      if (fd < 0) return std::string();
      ::close(fd);
      return std::string("opened");
    };
  };
  const std::vector<std::string> failures = runBesideSilentMounts(
      {{dir_.file("mount"), 65534, false}}, {{"a file on the mount", refused(dir_.file("mount/file"))},
                                             {"through a link onto it", refused(dir_.file("onto-mount/file"))},
                                             {"the mount itself", refused(dir_.file("mount"))},
                                             {"a file beside it", [&beside] {
                                                // The counterpart to the refusals: an ordinary file
                                                // in the same directory must still open, so a rule
                                                // that refuses everything would fail here.
                                                const int fd = openUploadFile(pathToWide(beside));
                                                if (fd < 0) return std::string("not opened");
                                                ::close(fd);
                                                return std::string();
                                              }}});
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
