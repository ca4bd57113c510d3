// One user's flood against the worker's memory and the data folder, through the real supervised
// daemon guarding a loop-mounted ext4 image in a private mount namespace. User nobody, with a home
// on the image:
//   - runs 100 shells with 1 MiB of arguments each, for 40 seconds;
//   - opens 400 connections a second to a listener of their own on 127.0.0.1, each held 2.5 s,
//     for a minute;
//   - writes and opens files of distinct detected contents, as fast as the guard lets them, for a
//     minute.
// Each case grows the data folder by at most 50 MB, and the worker by at most 150 MB (a shell's
// command line is kept cut, each user's events past their budget are counted in one summary
// event, every store is bounded as it is written, detections wait for their final action within
// the user's share of the queue, the hash cache writes its entries out as they pass their bound);
// root's own process, started in the middle of the flood, is stored as its event, and root's own
// detected file, written then, is acted on. The figures measured are printed, with the worker's
// memory half-way through the flood: what the flood makes the worker hold stops growing.
#include "e2e/support/GuardWorkers.h"
#include "e2e/support/GuardedImage.h"
#include "e2e/support/SignedBundle.h"
#include "foundation/StringHelpers.h"

#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMegabyte = 1 << 20;
// What the issue allows one user's case to grow.
constexpr int64_t kWorkerGrowthBound = 150 * kMegabyte;
constexpr int64_t kDataGrowthBound = 50 * kMegabyte;
// Detected wherever it stands in a file; each file of the flood adds its own number after it.
const std::string kFloodPattern = "QVX-E2E-FLOOD-PATTERN-7d1e";
// Root's own process in the middle of the flood: its command line finds its event.
const char* const kRootMarker = "5.2468";
// Root's own detected file, written in the middle of the flood.
const std::string kRootFile = std::string(kGuarded) + "/root-detected";

// The bytes of every file in the data folder, the stores' journals included.
int64_t dataFolderBytes() {
  int64_t bytes = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it("/etc/vexo", error), end; it != end; it.increment(error)) {
    if (error) break;
    if (it->is_regular_file(error) && !it->is_symlink(error)) bytes += static_cast<int64_t>(it->file_size(error));
  }
  return bytes;
}

// The biggest files of the data folder, for a failure's message.
std::string dataFolderListing() {
  std::multimap<int64_t, std::string, std::greater<>> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it("/etc/vexo", error), end; it != end; it.increment(error))
    if (!error && it->is_regular_file(error)) files.emplace(it->file_size(error), it->path().string());
  std::string text;
  int shown = 0;
  for (const auto& [bytes, path] : files) {
    if (++shown > 12) break;
    text += "  " + std::to_string(bytes) + " " + path + "\n";
  }
  return text;
}

// Until the data folder has kept its size for five seconds (the stores are written by idle-class
// threads, which a busy machine gives little time), bounded.
int64_t settledDataFolderBytes(std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  int64_t last = dataFolderBytes();
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t now = dataFolderBytes();
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= std::chrono::seconds(5)) {
      break;
    }
  }
  return last;
}

// In a forked child of the test: becomes user nobody, the only user of the flood.
bool becomeNobody() {
  return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

// Closes the descriptors opened more than `held` ago.
void closeOlderThan(std::deque<std::pair<int, Clock::time_point>>& open, Clock::duration held) {
  while (!open.empty() && Clock::now() - open.front().second >= held) {
    close(open.front().first);
    open.pop_front();
  }
}

// As nobody: `perSecond` connections a second to a listener of the user's own on 127.0.0.1, each
// held `held` by both ends, for `length`. The number made, or why not.
std::string churnConnections(std::chrono::seconds length, int perSecond, std::chrono::milliseconds held) {
  if (!becomeNobody()) return "cannot become nobody";
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return "cannot listen";
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    std::deque<std::pair<int, Clock::time_point>> accepted;
    timeval wait{0, 100000};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    while (!done) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) accepted.emplace_back(fd, Clock::now());
      closeOlderThan(accepted, held);
    }
    closeOlderThan(accepted, Clock::duration::zero());
  });
  std::deque<std::pair<int, Clock::time_point>> connected;
  long made = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < length) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Ended by a reset: no port stays in TIME_WAIT for the next ones.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      connected.emplace_back(fd, Clock::now());
      ++made;
    } else if (fd >= 0) {
      close(fd);
    }
    closeOlderThan(connected, held);
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000L * (made + 1) / perSecond));
  }
  closeOlderThan(connected, Clock::duration::zero());
  done = true;
  acceptor.join();
  return std::to_string(made) + " connections";
}

// As nobody: files of distinct detected contents written into `folder` and opened, as fast as the
// guard lets them, for `length`; a full image is waited out. The numbers written and refused.
std::string writeDetectedFiles(const std::string& folder, std::chrono::seconds length) {
  if (!becomeNobody()) return "cannot become nobody";
  long written = 0;
  long refused = 0;
  long full = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < length) {
    const std::string path = folder + "/f" + std::to_string(written);
    bool stored = false;
    {
      std::ofstream out(path, std::ios::binary);
      out << kFloodPattern << " " << written << "\n";
      out.close();
      stored = static_cast<bool>(out);
    }
    if (!stored) {
      // The final actions move the files away (quarantine) as they come to them.
      ++full;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ++written;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == EPERM) ++refused;
    if (fd >= 0) close(fd);
  }
  return std::to_string(written) + " files written (" + std::to_string(full) + " waits for room), " +
         std::to_string(refused) + " opens refused";
}

enum class Flood { Processes, Connections, Detections };

class UserFloodBoundsTest : public GuardedImageTest, public ::testing::WithParamInterface<Flood> {
 protected:
  void SetUp() override {
    GuardedImageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The flood's contents are each detected by the pattern they share, the fixture's by its digest.
    const std::string signatures =
        "Test.Flood.4:any,*," + toHexString(kFloodPattern.data(), static_cast<int>(kFloodPattern.size())) + "\n";
    ASSERT_EQ(writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004,
                                {{"test.sig", signatures},
                                 {"test.bmd5_v2", hashRecordWithTag("Test.Hash.5", "any", kHashedContent)}}),
              "");
    home_ = std::string(kGuarded) + "/home/nobody";
    fs::create_directories(home_ + "/flood");
    for (const std::string& folder : {home_, home_ + "/flood"}) ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
  }

  // Runs the case's flood as nobody; what it did, for the figures.
  std::string flood(Flood kind) {
    switch (kind) {
      case Flood::Processes: {
        // 100 shells, each with eight arguments of 128 KiB: the longest one argument may be.
        RunOptions options = asNobody();
        options.workingDirectory = home_;
        const RunResult shells = run({"sh", "-c",
                                      "big=$(head -c 131000 /dev/zero | tr '\\0' 0); i=0; while [ $i -lt 100 ]; do "
                                      "sh -c 'sleep 40; :' flood \"$big\" \"$big\" \"$big\" \"$big\" \"$big\" \"$big\" "
                                      "\"$big\" \"$big\" & i=$((i + 1)); done; wait"},
                                     options);
        return shells.exitStatus == 0 ? "100 shells of 1 MiB of arguments for 40 s" : "shells failed: " + shells.err;
      }
      case Flood::Connections:
        return outputOfChild(
            [] { return churnConnections(std::chrono::seconds(60), 400, std::chrono::milliseconds(2500)); });
      case Flood::Detections:
        return outputOfChild([this] { return writeDetectedFiles(home_ + "/flood", std::chrono::seconds(60)); });
    }
    return {};
  }

  std::string home_;
};

TEST_P(UserFloodBoundsTest, OneUsersFloodStaysWithinTheWorkersAndTheDataFoldersBounds) {
  const Flood kind = GetParam();
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
  const int worker = lastWorkerPid(daemon.log());
  ASSERT_GT(worker, 0) << daemon.log();

  // After the start's own work (every process announced, the packages listed).
  const int64_t dataBefore = settledDataFolderBytes(std::chrono::seconds(120));
  const int64_t residentBefore = residentBytes(worker);
  ResidentPeak peak(worker);
  const auto started = Clock::now();

  // Root's own process, and in a flood of detections root's own detected file, in the middle of
  // the flood; the worker's memory half-way through.
  int64_t residentHalfWay = 0;
  std::thread rootMarker([&] {
    std::this_thread::sleep_for(std::chrono::seconds(15));
    if (kind == Flood::Detections) std::ofstream(kRootFile, std::ios::binary) << kFloodPattern << " root\n";
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/sleep", "sleep", kRootMarker, static_cast<char*>(nullptr));
      _exit(127);
    }
    if (child > 0) waitpid(child, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::seconds(15));
    residentHalfWay = peak.now();
  });
  const std::string done = flood(kind);
  rootMarker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  const int64_t dataAfter = settledDataFolderBytes(std::chrono::seconds(180));
  const int64_t residentPeak = peak.end();
  const int64_t residentAfter = residentBytes(worker);
  std::printf(
      "%s in %.0f s: worker %lld MB before, %lld MB at most half-way (+%lld MB), %lld MB at most (+%lld MB), %lld MB "
      "after; data folder %lld MB before, %lld MB after (+%.1f MB)\n",
      done.c_str(), seconds, static_cast<long long>(residentBefore / kMegabyte),
      static_cast<long long>(residentHalfWay / kMegabyte),
      static_cast<long long>((residentHalfWay - residentBefore) / kMegabyte),
      static_cast<long long>(residentPeak / kMegabyte),
      static_cast<long long>((residentPeak - residentBefore) / kMegabyte),
      static_cast<long long>(residentAfter / kMegabyte), static_cast<long long>(dataBefore / kMegabyte),
      static_cast<long long>(dataAfter / kMegabyte), static_cast<double>(dataAfter - dataBefore) / kMegabyte);
  EXPECT_EQ(lastWorkerPid(daemon.log()), worker) << "the worker was restarted";
  EXPECT_LE(residentPeak - residentBefore, kWorkerGrowthBound);
  EXPECT_LE(dataAfter - dataBefore, kDataGrowthBound) << dataFolderListing();
  if (kind == Flood::Detections) {
    // Root's detection had its own share of the queue, whatever nobody's held: it was acted on.
    EXPECT_FALSE(fs::exists(kRootFile)) << "root's detected file, written during the flood";
    const std::string log = daemon.log();
    size_t notActedOn = 0;
    for (size_t at = log.find("| ERROR | Detection of uid 65534 not acted on: "); at != std::string::npos;
         at = log.find("| ERROR | Detection of uid 65534 not acted on: ", at + 1))
      ++notActedOn;
    std::printf("%zu lines of nobody's detections not acted on\n", notActedOn);
    EXPECT_EQ(log.find("| ERROR | Detection of uid 0 not acted on"), std::string::npos);
  }

  // What is stored: root's process, nobody's summary, nobody's shells with their command lines cut.
  bool rootStored = false;
  bool summaryStored = false;
  size_t shells = 0;
  size_t cutShells = 0;
  std::map<std::string, std::pair<size_t, size_t>> rows;  // count and bytes of each kind
  for (const auto& [type, text] : cloudStoreRows()) {
    const json event = json::parse(text, nullptr, false);
    if (!event.is_object()) continue;
    auto& kindRows = rows[type + " " + event.value("Type", "") + " " + event.value("Trigger", "")];
    ++kindRows.first;
    kindRows.second += text.size();
    const json::json_pointer commandLine("/From/Process/CommandLine");
    const std::string command =
        event.contains(commandLine) && event[commandLine].is_string() ? event[commandLine].get<std::string>() : "";
    if (event.value("Type", "") == "Process" && event.value("Trigger", "") == "Create") {
      if (command == std::string("sleep ") + kRootMarker) rootStored = true;
      if (command.rfind("sh -c sleep 40; : flood 000", 0) == 0) {
        ++shells;
        if (command.size() <= 4096 + 8 && command.find("\u2026(cut)") != std::string::npos) ++cutShells;
      }
    }
    const json::json_pointer details("/To/Log/Details");
    if (event.value("Type", "") == "QuorvexLog" && event.value("UserName", "") == "nobody" && event.contains(details) &&
        event[details].get<std::string>().find("Events of user nobody not stored one by one: ") != std::string::npos)
      summaryStored = true;
  }
  std::string tally;
  for (const auto& [what, counted] : rows)
    tally +=
        "  " + std::to_string(counted.first) + " " + what + " (" + std::to_string(counted.second / 1024) + " KB)\n";
  std::printf("rows stored:\n%sdata folder:\n%s", tally.c_str(), dataFolderListing().c_str());
  EXPECT_TRUE(rootStored) << "root's process started during the flood\n" << tally;
  if (kind == Flood::Processes) {
    EXPECT_GT(shells, 0u) << tally;
    EXPECT_EQ(cutShells, shells) << "every shell's command line is kept cut";
  } else {
    EXPECT_TRUE(summaryStored) << "the flood's events held back are told\n" << tally;
  }
}

INSTANTIATE_TEST_SUITE_P(Floods, UserFloodBoundsTest,
                         ::testing::Values(Flood::Processes, Flood::Connections, Flood::Detections),
                         [](const ::testing::TestParamInfo<Flood>& info) {
                           switch (info.param) {
                             case Flood::Processes:
                               return "ProcessesOfAMebibyteOfArguments";
                             case Flood::Connections:
                               return "ConnectionChurn";
                             case Flood::Detections:
                               return "DistinctDetections";
                           }
                           return "";
                         });

}  // namespace
