// The cloud manager suites' common ground against the fake EDR server / vendor service, with
// the loops' clock in the test's hand: temporary settings, report database and data directory,
// a cloud client over a store of its own, and a vendor file whose upload token the tests can
// look for. A suite adds its own settings in its SetUp after calling this one.
#pragma once

#include "cloud/CloudClient.h"
#include "cloud_manager/CloudBatch.h"
#include "cloud_manager/CloudThreads.h"
#include "cloud_manager/UploadQueue.h"
#include "cloud_manager/VendorFile.h"
#include "cloud_manager/support/FakeCloudServer.h"
#include "cloud_manager/support/CloudManagerTestHooks.h"
#include "cloud_manager/support/UploadQueueTestPeer.h"
#include "common/TempDir.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "settings/EdrConfigDocument.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"
#include "transfer/support/TlsTestPair.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <sys/stat.h>

class EdrPeerFixture : public CertificateSuite {
 public:
  static constexpr const char* kUploadToken = "UpLoAdToKeN-0123456789abcdef";

  static std::atomic<int64_t>& fakeNow() {
    static std::atomic<int64_t> now{1'700'000'000};
    return now;
  }
  static SettingsDatabase* settings() { return SettingsDatabase::instance(); }
  static std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream whole;
    whole << in.rdbuf();
    return whole.str();
  }

 protected:
  static void SetUpTestSuite() {
    CertificateSuite::SetUpTestSuite();
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
    suiteDirectory() = new TempDir;
    dataDirectory = fromUtf8(suiteDirectory()->path() + "/");
    settings()->open(suiteDirectory()->file("vexo_001.dat"));
    ReportDatabase::instance()->open(suiteDirectory()->file("vexo_002.dat"));
    ASSERT_TRUE(settings()->isOpen());
    FakeCloudServer::script();
    // Each pause lets real time pass too, so that a loop thread waiting out fake seconds
    // neither spins nor races ahead of a test that polls for its requests.
    setCloudClockForTesting([] { return fakeNow().load(); },
                            [](int32_t seconds) {
                              fakeNow() += seconds;
                              std::this_thread::sleep_for(std::chrono::milliseconds(2));
                            });
  }
  static void TearDownTestSuite() {
    setCloudClockForTesting({}, {});
    ReportDatabase::instance()->finalize();
    settings()->close();
    delete suiteDirectory();
    suiteDirectory() = nullptr;
    curl_global_cleanup();
    CertificateSuite::TearDownTestSuite();
  }

  void SetUp() override {
    settings()->setText("Telvo.ServerCertificate", fromUtf8(readText(certificates() + "/ca.pem")), true);
    settings()->setText("Telvo.URL", L"", true);
    settings()->setInt("CC.Telvo.Enabled", 1, true);
    settings()->setInt("Telvo.Enabled", 1, true);
    settings()->setInt("EDR.Action", 1, true);
    settings()->setInt("CC.ProxyType", 0, true);
    setVendorFilePathForTesting(dir_.file("vendor.json"));
    clearCommandResultsForTesting();
    UploadQueueTestPeer::clear(UploadQueue::instance());
    freshClient();
  }
  // A cloud client over an empty store of its own.
  void freshClient() {
    setProcessCloudClient(nullptr);
    client_.reset();
    CloudClientOptions options;
    options.startThreads = false;
    const std::string store = dir_.path() + "/store-" + std::to_string(++stores_) + "/";
    std::filesystem::create_directories(store);
    client_ = std::make_unique<CloudClient>(fromUtf8(store + "vexo_007_03.dat"), false, fromUtf8(store),
                                            CloudCallbacks(), options);
    setProcessCloudClient(client_.get());
  }
  void TearDown() override {
    setProcessCloudClient(nullptr);
    client_.reset();
    setVendorFilePathForTesting(dir_.file("absent.json"));
  }

  // A fake server that is both the EDR server and the vendor's service.
  std::unique_ptr<FakeCloudServer> serve(const nlohmann::json& replies = nlohmann::json::object()) {
    auto server = std::make_unique<FakeCloudServer>(dir_.path(), certificates() + "/server.pem",
                                                    certificates() + "/server.key", replies);
    settings()->setText("Telvo.URL", fromUtf8(server->url()), true);
    const std::string vendor =
        dir_.write("vendor.json", nlohmann::json{{"baseUrls", {server->url()}},
                                                 {"caCertificate", readText(certificates() + "/ca.pem")},
                                                 {"uploadToken", kUploadToken}}
                                      .dump());
    ::chmod(vendor.c_str(), 0600);
    return server;
  }

  // The logged requests to a path.
  static std::vector<nlohmann::json> requestsTo(const FakeCloudServer& server, const std::string& path) {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& request : server.requests())
      if (request.value("path", "") == path) found.push_back(request);
    return found;
  }

  // Polls (in real time) until the condition holds; false after ten seconds.
  static bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  TempDir dir_;
  int stores_ = 0;
  std::unique_ptr<CloudClient> client_;

  static TempDir*& suiteDirectory() {
    static TempDir* directory = nullptr;
    return directory;
  }
};
