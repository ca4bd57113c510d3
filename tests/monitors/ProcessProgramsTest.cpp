// What the process monitor reads of the programs users run: only the file each process maps,
// within a bound, and never while a lookup of the guard's verdicts waits.
#include "monitors/ProcessesMonitor.h"

#include "cloud/EventPublisher.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "support/MonitorTestSupport.h"
#include "support/NobodyProgram.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Keeps the process events it is handed; while shut, each publishing call waits until it opens.
class RecordingPublisher : public EventPublisher {
 public:
  struct Event {
    int32_t trigger = 0;
    ProcessInfo process;
  };

  void shut() {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = true;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shut_ = false;
    }
    changed_.notify_all();
  }
  // Waits (bounded) for an event of the pid with the trigger; false when none came.
  bool waitFor(int64_t pid, int32_t trigger, Event* found, std::chrono::seconds bound = 60s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      for (const Event& event : events_)
        if (event.process.processId == pid && event.trigger == trigger) {
          if (found != nullptr) *found = event;
          return true;
        }
      return false;
    });
  }
  // Waits (bounded) until a publishing call is held at the shut gate.
  bool waitHeld(std::chrono::seconds bound = 60s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return held_ > 0; });
  }

  void publishProcessEvent(const EventHeader& header, const ProcessInfo& source, const ProcessInfo&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !shut_; });
    --held_;
    events_.push_back(Event{header.Trigger, source});
    changed_.notify_all();
  }
  void queueEvent(const EventDocument&) override {}
  int64_t publishAutorun(const EventDocument&, bool) override { return 0; }
  int64_t publishSoftware(const EventDocument&, bool) override { return 0; }
  void publishKernelModuleEvent(const EventHeader&, const ProcessInfo&, const ModuleList&) override {}
  void publishFileEvent(const EventHeader&, const ProcessInfo&, const FileDetails&, const DetectionInfo&,
                        const NetworkConnection&) override {}
  void publishConnectionEvent(const EventHeader&, const ProcessInfo&, const NetworkConnection&,
                              const DetectionInfo&) override {}

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool shut_ = false;
  int held_ = 0;
  std::vector<Event> events_;
};

constexpr int32_t kSeen = 19;
constexpr int32_t kCreate = 0;
constexpr int32_t kTerminate = 1;

class ProcessProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs a program as user nobody";
    // Reachable by nobody, as a user's own folder is.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  }
  ProcessesMonitorOptions options(bool thread) {
    ProcessesMonitorOptions o = world_.options(thread);
    o.cloudClient = &publisher_;
    o.hashExecutables = true;
    o.interval = 0ms;
    return o;
  }

  MonitorWorld world_;
  RecordingPublisher publisher_;
  TempDir dir_;
};

// A user makes the text of its process's program lead to a file only root may read: the event
// carries the digests of the program the process runs, never the root file's.
TEST_F(ProcessProgramsTest, ANobodysProgramIsReadThroughItsImageNeverItsName) {
  const std::string secret = dir_.write("secret", "root only: never hashed for a user\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string original = dir_.file("original");
  ASSERT_TRUE(copySleepProgram(original));
  const std::string programDigest = sha256FileHex(original);
  ASSERT_FALSE(programDigest.empty());

  struct Trick {
    const char* name;
    bool ownNamespace;
  };
  for (const Trick& trick :
       {Trick{"a link named \"<path> (deleted)\"", false}, Trick{"a path of its own mount namespace", true}}) {
    SCOPED_TRACE(trick.name);
    const TempDir place;
    ASSERT_EQ(chmod(place.path().c_str(), 0755), 0);
    std::string program;
    std::unique_ptr<NobodyProgram> child;
    if (trick.ownNamespace) {
      // Seen from the daemon's namespace, the program's path is a link to the root file.
      const std::string stage = place.file("stage");
      const std::string shown = place.file("shown");
      ASSERT_EQ(mkdir(stage.c_str(), 0755), 0);
      ASSERT_EQ(mkdir(shown.c_str(), 0755), 0);
      ASSERT_TRUE(copySleepProgram(stage + "/prog"));
      program = shown + "/prog";
      ASSERT_EQ(symlink(secret.c_str(), program.c_str()), 0);
      child = std::make_unique<NobodyProgram>(program, stage, shown);
      ASSERT_TRUE(child->waitExec()) << "the program run in a namespace of its own";
    } else {
      program = place.file("prog");
      ASSERT_TRUE(copySleepProgram(program));
      child = std::make_unique<NobodyProgram>(program);
      ASSERT_TRUE(child->waitExec()) << "the program run";
      ASSERT_EQ(unlink(program.c_str()), 0);
      ASSERT_EQ(symlink(secret.c_str(), (program + " (deleted)").c_str()), 0);
      program += " (deleted)";
    }

    ProcessesMonitor monitor(options(false));
    RecordingPublisher::Event seen;
    ASSERT_TRUE(publisher_.waitFor(child->pid(), kSeen, &seen)) << "the Seen event of nobody's process";
    EXPECT_EQ(seen.process.executable.path, fromUtf8(program)) << "the text is what is reported";
    EXPECT_NE(seen.process.executable.hashes.sha256, sha256FileHex(secret));
    EXPECT_NE(seen.process.executable.hashes.md5, md5FileHex(secret));
    EXPECT_EQ(seen.process.executable.hashes.sha256, programDigest);
    EXPECT_EQ(seen.process.executable.size, static_cast<int64_t>(std::filesystem::file_size(original)));
    EXPECT_EQ(seen.process.executable.partition.storageType, kStorageUnknown)
        << "the name leads to another file: its mount says nothing of the program";

    // Ended: the facts kept of that same file still answer; nothing is read by name.
    const pid_t ended = child->pid();
    child->end();
    ASSERT_TRUE(monitor.scan(false));
    RecordingPublisher::Event gone;
    ASSERT_TRUE(publisher_.waitFor(ended, kTerminate, &gone)) << "the Terminate event";
    EXPECT_EQ(gone.process.executable.hashes.sha256, programDigest);
  }
}

// A program over the byte bound, such as a sparse file of 6 GiB, is not read at all: its event
// says its size, and carries no digests, as a file that cannot be read.
TEST_F(ProcessProgramsTest, AHugeSparseProgramKeepsItsSizeAndHasNoDigests) {
  const std::string huge = dir_.file("huge");
  constexpr int64_t kSize = 6LL << 30;
  ASSERT_TRUE(copySleepProgram(huge, kSize));
  NobodyProgram child(huge);
  ASSERT_TRUE(child.waitExec()) << "the sparse program run";

  ProcessesMonitor monitor(options(false));
  RecordingPublisher::Event seen;
  ASSERT_TRUE(publisher_.waitFor(child.pid(), kSeen, &seen)) << "the Seen event of the huge program";
  EXPECT_EQ(seen.process.executable.size, kSize);
  EXPECT_TRUE(seen.process.executable.hashes.sha256.empty());
  EXPECT_TRUE(seen.process.executable.hashes.md5.empty());
  EXPECT_FALSE(seen.process.executable.fileIdentity.empty());
  RecordingPublisher::Event self;
  ASSERT_TRUE(publisher_.waitFor(getpid(), kSeen, &self));
  EXPECT_FALSE(self.process.executable.hashes.sha256.empty()) << "a program within the bound is read";
}

// The guard names each opener through getProcess. While an event is being published (its program
// read), the monitor is made, lists, and answers for listed and new processes alike.
TEST_F(ProcessProgramsTest, LookupsNeverWaitForAnEventBeingPublished) {
  std::unique_ptr<ProcessesMonitor> monitor;
  std::future<std::unique_ptr<ProcessesMonitor>> made;
  std::future<bool> lookups;
  // Opened on every way out, before the futures wait for their threads.
  struct Opener {
    RecordingPublisher& publisher;
    ~Opener() { publisher.open(); }
  } opener{publisher_};
  publisher_.shut();
  made = std::async(std::launch::async, [&] { return std::make_unique<ProcessesMonitor>(options(true)); });
  ASSERT_TRUE(publisher_.waitHeld()) << "the monitor's thread publishing its first event";
  ASSERT_EQ(made.wait_for(60s), std::future_status::ready) << "the monitor made while an event is held";
  monitor = made.get();

  SleepingChild child;
  ASSERT_TRUE(child.waitExec());
  lookups = std::async(std::launch::async, [&] {
    ProcessRecord self;
    ProcessRecord fresh;
    std::vector<ProcessRecord> list;
    return monitor->getProcess(getpid(), &self) && monitor->getProcess(child.pid(), &fresh) &&
           fresh.pid == child.pid() && monitor->getProcessList(&list, true);
  });
  ASSERT_EQ(lookups.wait_for(60s), std::future_status::ready) << "lookups while an event is held";
  EXPECT_TRUE(lookups.get());

  publisher_.open();
  EXPECT_TRUE(publisher_.waitFor(child.pid(), kCreate, nullptr)) << "the new process announced afterwards";
  EXPECT_TRUE(publisher_.waitFor(getpid(), kSeen, nullptr));
}

}  // namespace
