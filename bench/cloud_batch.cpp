// One batch of the cloud manager as it is made for a post: 100 stored rows of real event
// documents (connections, process starts, written files and detections, published through the
// cloud client and stored as the event-queue thread stores them), wrapped in the envelope,
// written as compact text, compressed with zlib and encoded in Base64.
//
// Printed: the median and worst time per batch over 200 rounds, the sizes at each step, and
// how long the body takes on a 1 Mbit/s link against the 10 s a post may take.
// Goal: under 20 ms per batch.
#include "cloud/CloudClient.h"
#include "cloud/support/CloudClientTestPeer.h"
#include "cloud_manager/CloudBatch.h"
#include "cloud_manager/HttpsTransport.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "settings/SettingsDatabase.h"
#include "support/CloudEventSamples.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::connectionOf;
using bench::detectionOf;
using bench::processOf;

constexpr int kRows = 100;
constexpr int kRounds = 200;
constexpr double kLinkBitsPerSecond = 1e6;
constexpr double kPostLimitSeconds = 10;

void publish(CloudClient& client, int n) {
  EventHeader header;
  header.Time = 1700000000000LL + n;
  const ProcessInfo process = processOf(n % 4);
  switch (n % 4) {
    case 0:
      header.Type = 3;  // Network
      header.Trigger = 0;
      client.publishConnectionEvent(header, process, connectionOf(n), DetectionInfo());
      break;
    case 1:
      header.Type = 0;  // Process
      header.Trigger = 0;
      client.publishProcessEvent(header, process, processOf(n));
      break;
    case 2: {
      header.Type = 2;  // File
      header.Trigger = 3;
      FileDetails file;
      file.path = L"/srv/data/report-" + std::to_wstring(n) + L".csv";
      file.hashes.sha1 = std::string(40, 'd');
      file.hashes.sha256 = std::string(64, 'e');
      client.publishFileEvent(header, process, file, DetectionInfo(), NetworkConnection());
      break;
    }
    default: {
      header.Type = 2;
      header.Trigger = 3;
      header.Detected = true;
      FileDetails file;
      file.path = L"/home/u/download/file" + std::to_wstring(n);
      file.hashes.sha256 = std::string(64, 'c');
      client.publishFileEvent(header, process, file, detectionOf(n), NetworkConnection());
      break;
    }
  }
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "cloud_batch_bench.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::wstring directory = fromUtf8(pattern + "/");
  dataDirectory = directory;
  SettingsDatabase::instance()->open(pattern + "/vexo_001.dat");
  {
    CloudClientOptions options;
    options.startThreads = false;
    CloudClient client(directory + L"vexo_007_03.dat", false, directory, CloudCallbacks(), options);
    for (int n = 0; n < kRows * 2; ++n) publish(client, n);
    client.storeQueuedEvents(CloudClientTestPeer::queuedEventTexts(client));
    std::vector<nlohmann::json> rows;
    std::vector<CloudClient::KeyPair> keys;
    nlohmann::json agentState;
    int64_t saved = 0;
    int64_t last = 0;
    client.readVendorBatch(kRows, rows, agentState, keys, saved, last);
    const nlohmann::json items(rows);

    std::vector<double> milliseconds;
    size_t textBytes = 0;
    size_t sentBytes = 0;
    bool compressed = false;
    for (int round = 0; round < kRounds; ++round) {
      const auto started = std::chrono::steady_clock::now();
      const std::string text = buildCloudEnvelope(items, kBatchVendorEvents).dump();
      const std::string sent = encodeCloudBody(text, compressed);
      milliseconds.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      textBytes = text.size();
      sentBytes = compressed ? sent.size() : text.size();
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    const double onLink = static_cast<double>(sentBytes) * 8 / kLinkBitsPerSecond;
    std::printf("batch of %zu stored rows, %d rounds\n", items.size(), kRounds);
    std::printf("envelope, text, zlib, Base64: median %.3f ms, worst %.3f ms (goal: under 20 ms)\n",
                milliseconds[milliseconds.size() / 2], milliseconds.back());
    std::printf("text %zu bytes, body sent %zu bytes (%s)\n", textBytes, sentBytes,
                compressed ? "compressed" : "not compressed");
    std::printf("body on a 1 Mbit/s link: %.2f s of the %.0f s a post may take\n", onLink, kPostLimitSeconds);
  }
  SettingsDatabase::instance()->close();
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
  return 0;
}
