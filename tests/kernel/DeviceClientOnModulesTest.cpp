// The daemon's device client, unchanged, over the modules' own devices and the stand-in core:
// finding the nodes as on a machine, a vetting client's course, file access during a decision,
// and the process exclusion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/TempDir.h"
#include "kernel/support/DeviceModules.h"
#include "kernel/support/KernelWorld.h"
#include "kernel/support/ModuleDeviceCalls.h"
#include "protection/InterceptorDeviceClient.h"

#include "tirn-vettingclient.h"

namespace {

struct HeapText {
  char* text;
  ~HeapText() { std::free(text); }
  std::string str() const { return text ? text : ""; }
};

Packet fileDetail(std::uint32_t vettingId, const std::string& path) {
  Packet payload = le32Bytes(vettingId);
  payload.resize(56, 0);
  payload.insert(payload.end(), path.begin(), path.end());
  payload.push_back(0);
  return tirnPacket(TIRN_PKT_FILEDETAIL, payload);
}

// The single verdict a course ends with, then the client closed and nothing left open.
void expectOneAllowThenClose(ModuleDeviceCalls& calls, int fd, std::uint32_t vettingId) {
  ASSERT_EQ(standInCoreVerdictCount(), 1u);
  EXPECT_EQ(standInCoreVerdict(0).vettingId, vettingId);
  EXPECT_EQ(standInCoreVerdict(0).response, 1u);
  closeVettingClient(fd);
  EXPECT_EQ(standInCoreClients(), 0u);
  EXPECT_EQ(calls.openFiles(), 0u);
}

class DeviceClientOnModules : public ::testing::Test {
 protected:
  KernelWorld world;
  TempDir root;
  std::unique_ptr<DeviceModules> modules =
      std::make_unique<DeviceModules>(std::vector<std::string>{"tirn_vcd", "tirn_ped"});

  void TearDown() override { modules.reset(); }
};

TEST_F(DeviceClientOnModules, NodesAreFoundByListAndByTree) {
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "misc list" : "configuration tree");
    TempDir machine;
    ModuleDeviceCalls calls(machine.path(), world.initNs, world.initUts, listed);
    const HeapText vetting{vettingClientDevicePath()};
    const HeapText exclusion{processExclusionDevicePath()};
    EXPECT_EQ(vetting.str(), machine.path() + "/dev/tirn-vc");
    EXPECT_EQ(exclusion.str(), machine.path() + "/dev/tirn-pe");
    const auto nodes = calls.nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes.at(vetting.str()), makedev(10, ukshim_misc_minor("tirn-vc")));
    EXPECT_EQ(nodes.at(exclusion.str()), makedev(10, ukshim_misc_minor("tirn-pe")));
  }
}

TEST_F(DeviceClientOnModules, AVettingClientsCourse) {
  ModuleDeviceCalls calls(root.path(), world.initNs, world.initUts);
  const int fd = openVettingClient(2, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(standInCoreRegistered(2), 1u);
  EXPECT_EQ(standInCoreLastTimeout(), 0u);
  EXPECT_EQ(readVettingRequestTimed(fd, 10), nullptr);

  // A request about a real file: its bytes are reached through the device while deciding.
  const std::string path = root.file("subject.bin");
  std::ofstream(path) << "0123456789abcdef";
  const Packet request = fileDetail(41, path);
  standInCoreQueue(2, request.data(), request.size(), path.c_str());
  std::uint8_t* block = readVettingRequest(fd);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Packet(block, block + request.size()), request);
  EXPECT_EQ(vettingStreamLength(fd), 16);
  EXPECT_EQ(vettingStreamSeek(fd, 10, 0), 24);
  char bytes[16] = {};
  EXPECT_EQ(vettingStreamRead(fd, bytes, 4), 4);
  EXPECT_EQ(std::string(bytes, 4), "abcd");
  EXPECT_EQ(sendVettingResponse(fd, block, 1), 24);
  freeVettingRequest(fd, block);
  expectOneAllowThenClose(calls, fd, 41);
}

// The device's own rules as the client's calls meet them from the daemon's threads: a client
// is read only once registered and only by the thread that opened it, is not answered halfway
// through a request, and a timed read with nothing waiting returns and leaves the descriptor's
// flags as they were.
TEST_F(DeviceClientOnModules, DeviceRulesHoldThroughTheCallTable) {
  ModuleDeviceCalls calls(root.path(), world.initNs, world.initUts);
  const InterceptorDeviceCalls& table = calls.calls();
  const HeapText node{vettingClientDevicePath()};
  const int unregistered = table.open(table.context, node.text, O_RDWR);
  ASSERT_GE(unregistered, 0);
  std::uint8_t byte;
  errno = 0;
  EXPECT_EQ(table.read(table.context, unregistered, &byte, 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(table.close(table.context, unregistered), 0);

  const int fd = openVettingClient(0, 0);
  ASSERT_GE(fd, 0);
  const int flags = table.fcntl(table.context, fd, F_GETFL, 0);
  ASSERT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_EQ(readVettingRequestTimed(fd, 20), nullptr);
  EXPECT_EQ(table.fcntl(table.context, fd, F_GETFL, 0), flags);
  int otherThreadError = 0;
  std::thread([&] {
    std::uint8_t b;
    if (table.read(table.context, fd, &b, 1) < 0) otherThreadError = errno;
  }).join();
  EXPECT_EQ(otherThreadError, EBADFD);

  const Packet request = fileDetail(7, "/srv/x");
  standInCoreQueue(0, request.data(), request.size(), nullptr);
  std::uint8_t header[12];
  ASSERT_EQ(table.read(table.context, fd, header, sizeof header), 12);
  errno = 0;
  EXPECT_EQ(sendVettingResponse(fd, request.data(), 0), -1);
  EXPECT_EQ(errno, EINPROGRESS);
  std::vector<std::uint8_t> payload(request.size() - sizeof header);
  ASSERT_EQ(table.read(table.context, fd, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  EXPECT_EQ(sendVettingResponse(fd, request.data(), 1), 24);
  expectOneAllowThenClose(calls, fd, 7);
}

TEST_F(DeviceClientOnModules, ProcessExclusionFollowsItsDescriptor) {
  ModuleDeviceCalls calls(root.path(), world.initNs, world.initUts);
  const int fd = openProcessExclusion();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(standInCoreExcludedProcesses(), 1u);
  EXPECT_EQ(standInCoreActiveProcesses(), 0u);
  EXPECT_EQ(setProcessExclusionActive(fd), 0);
  EXPECT_EQ(standInCoreActiveProcesses(), 1u);
  EXPECT_EQ(setProcessExclusionIdle(fd), 0);
  EXPECT_EQ(standInCoreActiveProcesses(), 0u);
  EXPECT_EQ(closeProcessExclusion(fd), 0);
  EXPECT_EQ(standInCoreExcludedProcesses(), 0u);

  // Not bound to the core: the client cannot open it.
  ASSERT_EQ(modules->unload("tirn_ped"), 0);
  EXPECT_EQ(openProcessExclusion(), -1);
}

}  // namespace
