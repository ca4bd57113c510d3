// The kernel-module guard answering through the real verdict function: the real scanner with a
// bundle that lists a file's MD5, the clean jobs with the real final action, and the guard's
// workers reading requests from the fake interceptor device.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/TempDir.h"
#include "protection/FileChangeDispatcher.h"
#include "protection/TIRNOnAccessGuard.h"
#include "protection/support/FakeInterceptorDevice.h"
#include "protection/support/VettingRequests.h"
#include "service/support/ScanningTirnGuard.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(KernelModuleGuardScanTest, WrittenInfectedFileIsDeniedAtCloseAndQuarantined) {
  TempDir root;
  ASSERT_EQ(beginListedScanning(root), "");

  FakeInterceptorDevice device(root.path());
  FileChangeDispatcher dispatcher({});
  auto guard = startScanningTirnGuard(root, dispatcher);
  ASSERT_TRUE(guard);

  const std::string infected = root.file("written.bin");
  const std::string clean = root.file("clean.bin");
  FileRequestFields access;
  access.pid = static_cast<int32_t>(getpid());
  const auto ask = [&](uint32_t id, const std::string& path, uint32_t operation, uint32_t openFlags) {
    access.vettingId = id;
    access.path = path;
    access.operation = operation;
    access.openFlags = openFlags;
    device.queuePacket(fileRequest(access));
    std::optional<uint32_t> response;
    EXPECT_TRUE(waitFor([&] { return (response = responseFor(device.writes(), id)).has_value(); }));
    return response.value_or(99);
  };

  // Opened for writing while still empty: nothing to vet yet. Written, then closed: denied.
  std::ofstream(infected, std::ios::binary).flush();
  EXPECT_EQ(ask(1, infected, 1, 1), 0u);
  std::ofstream(infected, std::ios::binary) << kListedContent;
  EXPECT_EQ(ask(2, infected, 2, 1), 1u);
  EXPECT_TRUE(waitFor([&] { return !fs::exists(infected); }));
  std::error_code ignored;
  size_t quarantined = 0;
  for (const auto& entry : fs::directory_iterator(root.file("data/quarantine"), ignored))
    quarantined += entry.is_regular_file();
  EXPECT_EQ(quarantined, 1u);

  // A clean file written the same way is let through and then answered from the clean set.
  std::ofstream(clean, std::ios::binary) << "nothing to see\n";
  EXPECT_EQ(ask(3, clean, 1, 1), 0u);
  EXPECT_EQ(ask(4, clean, 2, 1), 0u);
  EXPECT_TRUE(guard->isCleanPath(clean));
  EXPECT_TRUE(fs::exists(clean));

  guard->stop();
  device.shutDown();
  guard.reset();
  endScanner();
}

}  // namespace
