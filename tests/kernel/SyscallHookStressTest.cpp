// The system-call hooks entered from many threads while the registrant comes and goes: an
// unregistration returns only once no call runs in the registrant's operations any more. Run
// under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ukshim/syscalls.h>
#include <ukshim/ukshim.h>

#include "kernel/support/KernelWorld.h"
#include "kernel/support/SyscallHookBridge.h"
#include "kernel/support/SyscallHookModule.h"

namespace {

class SyscallHookStress : public ::testing::Test {
 protected:
  void SetUp() override {
    ukshim_syscalls_reset();
    ukshim_log_clear();
    bridgeHookSetAnswers({});
    ASSERT_EQ(loadSyscallHooks(), 0) << kernelLog();
  }
  void TearDown() override {
    bridgeHookSetObserver(nullptr);
    EXPECT_EQ(ukshim_module_unload("tirn_sysch"), 0);
    EXPECT_EQ(slotsNotAsBooted(), std::vector<std::string>{});
    ukshim_syscalls_reset();
  }
};

// Close calls held inside close_pre until the gate opens.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int inside = 0;
};
Gate* gate;

void holdAtTheGate(const char* operation) {
  if (std::string(operation) != "close_pre") return;
  std::unique_lock<std::mutex> hold(gate->lock);
  ++gate->inside;
  gate->changed.notify_all();
  gate->changed.wait(hold, [] { return gate->open; });
}

TEST_F(SyscallHookStress, UnregisterWaitsForCallsInProgress) {
  Gate held;
  gate = &held;
  bridgeHookSetObserver(holdAtTheGate);
  ASSERT_EQ(bridgeHookRegister(2, bridgeHookOperations()), 0);

  constexpr int kCallers = 4;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([i] { ukshim_call_close(i % 2, 10 + i); });
  {
    std::unique_lock<std::mutex> hold(held.lock);
    held.changed.wait(hold, [&] { return held.inside == kCallers; });
  }

  std::atomic<bool> returned{false};
  unsigned long closesWhenReturned = 0;
  std::thread unregistering([&] {
    bridgeHookUnregister(bridgeHookOperations());
    closesWhenReturned = ukshim_syscall_calls(UKSHIM_SYS_CLOSE);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned) << "unregistered while calls were inside the operations";
  EXPECT_EQ(ukshim_syscall_calls(UKSHIM_SYS_CLOSE), 0u);
  {
    std::lock_guard<std::mutex> hold(held.lock);
    held.open = true;
  }
  held.changed.notify_all();
  unregistering.join();
  for (std::thread& caller : callers) caller.join();
  // Each held call went on to the kernel's close before the unregistration could return.
  EXPECT_EQ(closesWhenReturned, static_cast<unsigned long>(kCallers));
  EXPECT_TRUE(returned);
}

std::atomic<bool> mayRun{false};
std::atomic<long> lateCalls{0};
std::atomic<long> operationCalls{0};

// An operation still running once its unregistration has returned is late; each one lasts a
// little, so that one caught by an unregistration that does not wait is late.
void countOperation(const char*) {
  ++operationCalls;
  std::this_thread::sleep_for(std::chrono::microseconds(20));
  if (!mayRun) ++lateCalls;
}

TEST_F(SyscallHookStress, NoOperationRunsAfterUnregisterReturns) {
  ukshim_journal_enable(0);
  bridgeHookSetObserver(countOperation);
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([t, &stop] {
      const int ia32 = t % 2;
      while (!stop) {
        const long fd = ukshim_call_open(ia32, "/etc/passwd", 0, 0);
        ukshim_call_close(ia32, static_cast<unsigned>(fd));
        ukshim_call_mount(ia32, "/dev/sdb", "/mnt", "ext4", 0, nullptr);
        ukshim_call_umount2(ia32, "/mnt", 0);
        if (ia32)
          ukshim_call_oldumount("/mnt");
        else
          ukshim_call_uselib("/lib/a.so");
        // An unregistration waits for a moment in which no call is inside any hook, so
        // callers leave gaps between their calls, as real programs' system calls do.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  for (int round = 0; round < 100; ++round) {
    mayRun = true;
    ASSERT_EQ(bridgeHookRegister(2, bridgeHookOperations()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bridgeHookUnregister(bridgeHookOperations());
    mayRun = false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  stop = true;
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(lateCalls, 0);
  EXPECT_GT(operationCalls, 0);
}

}  // namespace
