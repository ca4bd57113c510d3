// The kernel-module guard's throughput and latency through the in-process fake interceptor
// device, with 1, 2, 4 and 8 workers. A plain program printing its own figures:
//   bench_kernel_module_guard [seconds per row]
// Rows:
// 1. constant verdict: closes after writing (always vetted) answered by an allow-all verdict;
// 2. clean-set hits: closes of files read, whose paths are in the clean-path set;
// 3. fresh clean files through the real scanner (scanAccessEvent, engines of the daemon, a
//    bundle with one hash record), each file vetted once.
// One thread per worker sends requests as the processes of a machine would, one at a time, each
// worker's on a queue of its own; latency runs from queueing a request to its answer. The first
// two rows run again over the modules' own devices built against the kernel stand-in, with the
// stand-in interceptor core queueing the requests, beside the fake device's figures. Goals: at least 200,000 clean-set
// answers/s with 8 workers, rising with the worker count; the guard's cost per request beside the scan itself (row 3
// with one worker against scanAccessEvent called directly on files alike, in the same run) under 20 us.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if VEXO_BENCH_MODULE_DEVICES
#include "kernel/support/ModuleDeviceCalls.h"
#include "kernel/support/StandInCore.h"
#include <ukshim/ukshim.h>
#endif
#include "protection/FileChangeDispatcher.h"
#include "protection/TIRNOnAccessGuard.h"
#include "protection/support/FakeInterceptorDevice.h"
#include "protection/support/VettingRequests.h"
#include "service/OnAccessGuardChoice.h"
#include "service/support/ListedHashScanner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int32_t allowAll(const AccessEvent&) { return 0; }
AccessVerdictFn allowSlot = allowAll;
AccessVerdictFn scanSlot = scanAccessEvent;

double percentile(std::vector<double> times, double share) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  return times[std::min(times.size() - 1, static_cast<size_t>(share * static_cast<double>(times.size())))];
}

struct Row {
  double perSecond = 0;
  double p50 = 0;
  double p99 = 0;
  size_t requests = 0;
};

// The rate since `start` and the latency percentiles of every sender's requests.
Row summarize(const std::vector<std::vector<double>>& latencies, Clock::time_point start) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& times : latencies) all.insert(all.end(), times.begin(), times.end());
  Row row;
  row.requests = all.size();
  row.perSecond = static_cast<double>(all.size()) / elapsed;
  row.p50 = percentile(all, 0.5);
  row.p99 = percentile(all, 0.99);
  return row;
}

// The fake device of the tests, with its vetting-client reads and writes replaced by one queue
// per client: the tests' device hands every request through one lock and wakes every reader,
// which is the device's cost, not the guard's. Opening, registration, the exclusion device and
// every other call still go through the tests' device.
class BenchDevice {
 public:
  explicit BenchDevice(FakeInterceptorDevice& device) : device_(device), calls_(device.calls()) {
    self() = this;
    calls_.open = [](void* context, const char* path, int flags) {
      const int fd = self()->device_.calls().open(context, path, flags);
      if (fd >= 0 && fd < kMaxFd && self()->device_.calls().nodeDirectory + "tirn-vc" == path) {
        std::lock_guard lock(self()->openMutex_);
        self()->channels_[fd] = std::make_unique<Channel>();
        self()->clients_.push_back(fd);
      }
      return fd;
    };
    calls_.close = [](void* context, int fd) {
      if (fd >= 0 && fd < kMaxFd && self()->channels_[fd]) {
        std::lock_guard lock(self()->openMutex_);
        self()->clients_.erase(std::find(self()->clients_.begin(), self()->clients_.end(), fd));
        self()->retired_.push_back(std::move(self()->channels_[fd]));
      }
      return self()->device_.calls().close(context, fd);
    };
    calls_.read = [](void* context, int fd, void* buffer, std::size_t length) -> ssize_t {
      Channel* channel = fd >= 0 && fd < kMaxFd ? self()->channels_[fd].get() : nullptr;
      return channel ? channel->read(buffer, length) : self()->device_.calls().read(context, fd, buffer, length);
    };
    calls_.write = [](void* context, int fd, const void* buffer, std::size_t length) -> ssize_t {
      Channel* channel = fd >= 0 && fd < kMaxFd ? self()->channels_[fd].get() : nullptr;
      if (!channel) return self()->device_.calls().write(context, fd, buffer, length);
      // Read by the client's producer once it sees nothing in flight.
      channel->answeredAt = Clock::now();
      channel->inFlight.fetch_sub(1);
      return static_cast<ssize_t>(length);
    };
    previous_ = setInterceptorDeviceCalls(&calls_);
  }
  ~BenchDevice() { setInterceptorDeviceCalls(previous_); }

  // Wakes every reader with EIO, for the guard's workers to end.
  void shutDown() {
    std::lock_guard lock(openMutex_);
    for (int fd : clients_) channels_[fd]->stop();
  }

  // Sends requests for up to `seconds` from one thread per client, as many processes would:
  // each keeps one request of its own in flight and times it from its queueing to its answer.
  // Client k sends requests k, k + n, k + 2n ... of the list (n clients), over and over when
  // `repeat` is set, else each once.
  Row drive(const std::vector<Bytes>& requests, double seconds, bool repeat) {
    std::vector<Channel*> clients;
    {
      std::lock_guard lock(openMutex_);
      for (int fd : clients_) clients.push_back(channels_[fd].get());
    }
    const size_t count = clients.size();
    std::vector<std::vector<double>> latencies(count);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> producers;
    for (size_t k = 0; k < count; ++k)
      producers.emplace_back([&, k] {
        Channel& channel = *clients[k];
        std::vector<double>& mine = latencies[k];
        mine.reserve(1 << 20);
        for (size_t i = k; (repeat || i < requests.size()) && (mine.size() % 64 != 0 || Clock::now() < end);
             i += count) {
          const auto queued = Clock::now();
          channel.push(&requests[i % requests.size()]);
          while (channel.inFlight.load() != 0) std::this_thread::yield();
          mine.push_back(std::chrono::duration<double, std::micro>(channel.answeredAt - queued).count());
        }
      });
    for (std::thread& producer : producers) producer.join();
    return summarize(latencies, start);
  }

 private:
  static constexpr int kMaxFd = 4096;

  struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<const Bytes*> pending;
    const Bytes* current = nullptr;
    size_t delivered = 0;
    bool stopped = false;
    std::atomic<int> inFlight{0};
    Clock::time_point answeredAt{};

    void push(const Bytes* packet) {
      inFlight.fetch_add(1);
      {
        std::lock_guard lock(mutex);
        pending.push_back(packet);
      }
      ready.notify_one();
    }
    void stop() {
      {
        std::lock_guard lock(mutex);
        stopped = true;
      }
      ready.notify_all();
    }
    ssize_t read(void* buffer, std::size_t length) {
      std::unique_lock lock(mutex);
      if (!current) {
        ready.wait(lock, [this] { return stopped || !pending.empty(); });
        if (stopped) {
          errno = EIO;
          return -1;
        }
        current = pending.front();
        pending.pop_front();
        delivered = 0;
      }
      const size_t count = std::min(length, current->size() - delivered);
      std::memcpy(buffer, current->data() + delivered, count);
      delivered += count;
      if (delivered == current->size()) current = nullptr;
      return static_cast<ssize_t>(count);
    }
  };

  static BenchDevice*& self() {
    static BenchDevice* instance = nullptr;
    return instance;
  }
  FakeInterceptorDevice& device_;
  InterceptorDeviceCalls calls_;
  const InterceptorDeviceCalls* previous_ = nullptr;
  std::mutex openMutex_;
  std::array<std::unique_ptr<Channel>, kMaxFd> channels_;
  // Channels of closed clients stay alive: a worker may still be on its way out of a read.
  std::vector<std::unique_ptr<Channel>> retired_;
  std::vector<int> clients_;
};

std::vector<Bytes> closes(const std::vector<std::string>& paths, size_t count, uint32_t openFlags) {
  std::vector<Bytes> requests;
  requests.reserve(count);
  FileRequestFields fields;
  fields.operation = 2;
  fields.openFlags = openFlags;
  for (size_t i = 0; i < count; ++i) {
    fields.vettingId = static_cast<uint32_t>(i + 1);
    fields.path = paths[i % paths.size()];
    requests.push_back(fileRequest(fields));
  }
  return requests;
}

std::vector<std::string> writeFiles(const std::string& directory, size_t count) {
  fs::create_directories(directory);
  std::mt19937 random(static_cast<unsigned>(count));
  std::vector<std::string> paths;
  std::string content(4096, '\0');
  for (size_t i = 0; i < count; ++i) {
    for (char& c : content) c = static_cast<char>(random());
    paths.push_back(directory + "/f" + std::to_string(i) + ".bin");
    std::ofstream(paths.back(), std::ios::binary) << content;
  }
  return paths;
}

#if VEXO_BENCH_MODULE_DEVICES
// The modules' devices over the stand-in core: one sending thread per worker, as above, each
// queueing its next request to the core once the last one's verdict reached it.
class ModuleDevices {
 public:
  explicit ModuleDevices(const std::string& root) {
    sb_ = ukshim_sb_new("ext4", 0);
    mnt_ = ukshim_mount_new(sb_, "/dev/sda1");
    ns_ = ukshim_namespace_new(mnt_);
    uts_ = ukshim_uts_new("bench");
    ukshim_set_current(ukshim_task_new(1, ns_, uts_, 0, 1));
    for (const char* module : {"tirn_linux", "tirn_core", "tirn_vcd", "tirn_ped"})
      if (ukshim_module_load(module) != 0) std::fprintf(stdout, "cannot load %s\n", module);
    ukshim_set_current(nullptr);
    calls_ = std::make_unique<ModuleDeviceCalls>(root + "/machine", ns_, uts_);
    standInCoreOnVerdict(
        [](const StandInVerdict* verdict, void* context) {
          auto& answered = static_cast<ModuleDevices*>(context)->answered_;
          answered[verdict->vettingId >> 24].store(verdict->vettingId, std::memory_order_release);
        },
        this);
  }
  ~ModuleDevices() {
    calls_.reset();
    for (const char* module : {"tirn_ped", "tirn_vcd", "tirn_core", "tirn_linux"}) ukshim_module_unload(module);
    standInCoreReset();
    ukshim_vfs_reset();
    ukshim_uts_free(uts_);
  }
  void shutDown() { standInCoreShutDown(1); }
  void reopen() { standInCoreShutDown(0); }

  // Sender k sends the requests of the list with vetting ids (k << 24) + i, one at a time.
  Row drive(const std::vector<Bytes>& requests, int senders, double seconds) {
    std::vector<std::vector<double>> latencies(senders);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int k = 0; k < senders; ++k)
      threads.emplace_back([&, k] {
        std::vector<Bytes> mine;
        for (size_t i = 0; i < requests.size(); ++i) {
          mine.push_back(requests[i]);
          const uint32_t id = (static_cast<uint32_t>(k) << 24) | static_cast<uint32_t>(i + 1);
          std::memcpy(mine.back().data() + 12, &id, sizeof id);
        }
        std::vector<double>& times = latencies[k];
        times.reserve(1 << 20);
        for (size_t i = 0; times.size() % 64 != 0 || Clock::now() < end; ++i) {
          const Bytes& request = mine[i % mine.size()];
          uint32_t id;
          std::memcpy(&id, request.data() + 12, sizeof id);
          const auto queued = Clock::now();
          standInCoreQueue(0, request.data(), request.size(), nullptr);
          while (answered_[k].load(std::memory_order_acquire) != id) std::this_thread::yield();
          times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - queued).count());
        }
      });
    for (std::thread& thread : threads) thread.join();
    return summarize(latencies, start);
  }

 private:
  struct super_block* sb_ = nullptr;
  struct vfsmount* mnt_ = nullptr;
  struct mnt_namespace* ns_ = nullptr;
  struct uts_namespace* uts_ = nullptr;
  std::unique_ptr<ModuleDeviceCalls> calls_;
  std::array<std::atomic<uint32_t>, 16> answered_{};
};
#endif

void print(const char* label, int workers, const Row& row) {
  std::printf("%-22s %d worker%s  %10.0f requests/s   p50 %8.2f us   p99 %9.2f us   (%zu requests)\n", label, workers,
              workers == 1 ? " " : "s", row.perSecond, row.p50, row.p99, row.requests);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  char pattern[] = "/tmp/vexo-bench-tirn-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = pattern;
  const std::string data = root + "/data/";
  fs::create_directories(data + "Temp");
  // The daemon's log lines go away; the figures go to standard output.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;

  if (!beginScannerListing(data, "Bench.Hash.5", "listed content\n").empty()) return 1;

  FakeInterceptorDevice fakeDevice(root);
  BenchDevice device(fakeDevice);
  FileChangeDispatcher dispatcher({});
  std::ofstream(root + "/tirn") << "tirn_enable() { :; }\ntirn_disable() { :; }\n";

  std::vector<std::string> cleanPaths;
  for (int i = 0; i < 1000; ++i) cleanPaths.push_back("/srv/bench/clean" + std::to_string(i) + ".bin");
  const std::vector<Bytes> constant = closes({"/srv/bench/written.bin"}, 64, 1);
  const std::vector<Bytes> cleanHits = closes(cleanPaths, cleanPaths.size(), 0);
  const size_t freshCount = 4000;

  std::printf("kernel-module guard through the fake device, %.1f s per row\n", seconds);
  double scannedOneWorkerP50 = 0;
  for (int workers : {1, 2, 4, 8}) {
    TIRNGuardOptions options;
    options.controlScript = root + "/tirn";
    options.dispatcher = &dispatcher;
    options.workers = workers;
    for (int row = 0; row < 3; ++row) {
      auto guard = std::make_unique<TIRNOnAccessGuard>(options);
      guard->init(row == 2 ? &scanSlot : &allowSlot);
      guard->start();
      guard->waitForReadingWorkers(workers, std::chrono::seconds(10));
      if (row == 0) {
        print("constant verdict", workers, device.drive(constant, seconds, true));
      } else if (row == 1) {
        for (const std::string& path : cleanPaths) guard->addCleanPath(path);
        print("clean-set hits", workers, device.drive(cleanHits, seconds, true));
      } else {
        const auto paths = writeFiles(root + "/fresh" + std::to_string(workers), freshCount);
        const Row scanned = device.drive(closes(paths, paths.size(), 0), seconds * 4, false);
        print("fresh files, scanned", workers, scanned);
        if (workers == 1) scannedOneWorkerP50 = scanned.p50;
        fs::remove_all(root + "/fresh" + std::to_string(workers));
      }
      guard->stop();
      device.shutDown();
      guard.reset();
    }
  }

#if VEXO_BENCH_MODULE_DEVICES
  // The first two rows again, over the modules' devices and the stand-in core.
  {
    std::printf("kernel-module guard through the modules' devices over the stand-in core, %.1f s per row\n", seconds);
    ModuleDevices modules(root);
    for (int workers : {1, 2, 4, 8}) {
      TIRNGuardOptions options;
      options.controlScript = root + "/tirn";
      options.dispatcher = &dispatcher;
      options.workers = workers;
      for (int row = 0; row < 2; ++row) {
        modules.reopen();
        auto guard = std::make_unique<TIRNOnAccessGuard>(options);
        guard->init(&allowSlot);
        guard->start();
        guard->waitForReadingWorkers(workers, std::chrono::seconds(10));
        if (row == 0) {
          print("constant verdict", workers, modules.drive(constant, workers, seconds));
        } else {
          for (const std::string& path : cleanPaths) guard->addCleanPath(path);
          print("clean-set hits", workers, modules.drive(cleanHits, workers, seconds));
        }
        guard->stop();
        modules.shutDown();
        guard.reset();
      }
    }
  }
#endif

  // The same kind of files scanned by calling the verdict function directly.
  const auto paths = writeFiles(root + "/direct", freshCount);
  std::vector<double> direct;
  const auto end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * 4));
  for (size_t i = 0; i < paths.size() && Clock::now() < end; ++i) {
    const AccessEvent event{paths[i], 0, 4242};
    const auto start = Clock::now();
    scanAccessEvent(event);
    direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double directP50 = percentile(direct, 0.5);
  std::printf(
      "scanAccessEvent called directly: p50 %.2f us (%zu files); guard cost beside the scan at one worker: "
      "%.2f us (goal under 20 us)\n",
      directP50, direct.size(), scannedOneWorkerP50 - directP50);

  endScanner();
  fs::remove_all(root);
  return 0;
}
