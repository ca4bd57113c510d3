// Events from publish to stored row: 100,000 events published from 4 threads (a mix of
// connections, process starts with their hashes, written files and detections for both
// destinations) while the event-queue thread turns them into rows of the cloud data store.
//
// Printed: wall time from the first publish until the last row is stored, events/s and rows/s,
// rows by type, and events the queue refused. Goal: at least 5,000 rows/s sustained.
//
// By default the queued events are processed on the main thread at normal priority, with the
// steps the event-queue thread takes; VEXO_BENCH_THREAD=1 lets the client's own thread do it,
// which runs at the idle scheduling class and so only gets what a busy host leaves over.
// VEXO_BENCH_DIR puts the stores elsewhere (a tmpfs, for instance).
#include "cloud/CloudClient.h"

#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "support/CloudEventSamples.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::connectionOf;
using bench::detectionOf;
using bench::processOf;

constexpr int kThreads = 4;
constexpr int kEventsPerThread = 25000;
constexpr int kWrittenFiles = 200;

int64_t countRows(const std::string& database, const char* sql) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
      count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

}  // namespace

int main() {
  const std::string pattern = bench::makeScratchDirectory("cloud_event_rows_bench");
  if (pattern.empty()) return 1;
  const std::wstring directory = fromUtf8(pattern + "/");
  // The file hash cache keeps its table in the data directory.
  dataDirectory = directory;
  std::vector<std::string> written;
  for (int i = 0; i < kWrittenFiles; ++i) {
    written.push_back(pattern + "/written" + std::to_string(i) + ".txt");
    std::ofstream(written.back()) << "content " << i << "\n";
  }

  uint64_t refused = 0;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point published;
  double storeCpuSeconds = 0;  // of the storing (main) thread; 0 with the client's own thread
  {
    CloudClientOptions options;
    // Nothing refused: the figure is the thread's pace, not the queue's bound.
    options.limits.maxEvents = 200000;
    options.limits.maxEventBytes = 512u << 20;
    // The processing runs here, at normal priority: the event-queue thread's idle class
    // would measure the host's load instead (see VEXO_BENCH_THREAD below).
    const bool ownThread = std::getenv("VEXO_BENCH_THREAD") != nullptr;
    options.startThreads = ownThread;
    CloudClient client(directory + L"vexo_007_03.dat", false, directory, CloudCallbacks(), options);
    started = std::chrono::steady_clock::now();
    std::vector<std::thread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      publishers.emplace_back([&, t] {
        const ProcessInfo process = processOf(t);
        for (int n = 0; n < kEventsPerThread; ++n) {
          const int serial = t * kEventsPerThread + n;
          EventHeader header;
          header.Time = 1700000000000LL + serial;
          const int slot = n % 20;
          if (slot < 8) {
            header.Type = 3;  // Network
            header.Trigger = 0;
            client.publishConnectionEvent(header, process, connectionOf(n), DetectionInfo());
          } else if (slot < 14) {
            header.Type = 0;     // Process
            header.Trigger = 0;  // Create
            ProcessInfo child = processOf(serial);
            client.publishProcessEvent(header, process, child);
          } else if (slot < 19) {
            header.Type = 2;     // File
            header.Trigger = 3;  // Write
            FileDetails file;
            file.path = fromUtf8(written[serial % kWrittenFiles]);
            file.hashes.sha1 = std::string(40, 'd');
            file.hashes.sha256 = std::string(64, 'e');
            client.publishFileEvent(header, process, file, DetectionInfo(), NetworkConnection());
          } else {
            header.Type = 2;
            header.Trigger = 3;
            header.Detected = true;
            FileDetails file;
            file.path = L"/home/u/download/file" + std::to_wstring(serial);
            file.hashes.sha256 = std::string(64, 'c');
            client.publishFileEvent(header, process, file, detectionOf(serial), NetworkConnection());
          }
        }
      });
    }
    for (std::thread& publisher : publishers) publisher.join();
    published = std::chrono::steady_clock::now();
    timespec storeCpuStart{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &storeCpuStart);
    if (!ownThread) {
      // The same steps the event-queue thread takes for each drained run.
      const std::vector<std::string> texts = client.queuedEventTextsForTesting();
      for (size_t at = 0; at < texts.size(); at += CloudClient::kEventsPerTransaction) {
        const size_t end = std::min(texts.size(), at + CloudClient::kEventsPerTransaction);
        client.storeQueuedEvents(std::vector<std::string>(texts.begin() + at, texts.begin() + end));
      }
    }
    timespec storeCpuEnd{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &storeCpuEnd);
    storeCpuSeconds = static_cast<double>(storeCpuEnd.tv_sec - storeCpuStart.tv_sec) +
                      static_cast<double>(storeCpuEnd.tv_nsec - storeCpuStart.tv_nsec) / 1e9;
    while (ownThread && client.queuedEvents() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    refused = client.refusedEvents();
    // The destructor lets the thread finish the event it holds.
  }
  // Measured after the client is gone, so the last row is in.
  const auto finished = std::chrono::steady_clock::now();
  const double wallSeconds = std::chrono::duration<double>(finished - started).count();
  const std::string database = pattern + "/vexo_007_03.dat";
  const int64_t rows = countRows(database, "SELECT COUNT(*) FROM CloudData;");
  const int64_t events = countRows(database, "SELECT COUNT(*) FROM CloudData WHERE Type='Event';");
  const int64_t detections = countRows(database, "SELECT COUNT(*) FROM CloudData WHERE KeyData LIKE '%MalwareHash%';");
  std::printf("rows: %lld (events %lld, of them detection rows %lld; inventory %lld)\n", static_cast<long long>(rows),
              static_cast<long long>(events), static_cast<long long>(detections),
              static_cast<long long>(rows - events));
  const int publishedEvents = kThreads * kEventsPerThread;
  std::printf("%d events from %d threads, publish to last stored row: %.3f s\n", publishedEvents, kThreads,
              wallSeconds);
  // Where the time went: the load of a shared host shows as wall time well above CPU time.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("publishing %.3f s, storing %.3f s (wall); process CPU %.3f s, storing thread CPU %.3f s\n",
              std::chrono::duration<double>(published - started).count(),
              std::chrono::duration<double>(finished - published).count(), cpuSeconds, storeCpuSeconds);
  if (storeCpuSeconds > 0)
    std::printf("rows per second of the storing thread's CPU: %.0f\n", static_cast<double>(rows) / storeCpuSeconds);
  std::printf("%.0f events/s, %.0f rows/s (goal: at least 5000 rows/s)\n", publishedEvents / wallSeconds,
              static_cast<double>(rows) / wallSeconds);
  std::printf("refused events: %llu\n", static_cast<unsigned long long>(refused));
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
  return 0;
}
