// The vetting-client device over the stand-in core: load and unload, the checks every operation
// starts with, requests streamed over several reads, writes and ioctls handed to the server, poll,
// and the receive buffer's allocation.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "kernel/support/ConfigTree.h"
#include "kernel/support/DeviceModules.h"
#include "kernel/support/KernelWorld.h"

#include "tirn-vettingclient.h"

namespace {

constexpr unsigned kPollIn = 0x41, kPollErrors = 0x38;

// What poll reports for a driver answer of -error, as the kernel masks it.
unsigned pollOfError(int error) { return static_cast<unsigned>(-error) & (kPollIn | kPollErrors); }

Packet request(std::uint32_t vettingId, std::size_t extra) {
  Packet payload = le32Bytes(vettingId);
  payload.resize(4 + extra, 0xAB);
  return tirnPacket(TIRN_PKT_FILEDETAIL, payload);
}

Packet verdict(std::uint32_t vettingId, std::uint32_t response) {
  Packet payload = le32Bytes(vettingId);
  for (std::uint32_t word : {response, 0u}) {
    const Packet bytes = le32Bytes(word);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
  }
  return tirnPacket(TIRN_PKT_VETRESPONSE, payload);
}

void queue(const Packet& packet, std::uint32_t group = 0) {
  standInCoreQueue(group, packet.data(), packet.size(), nullptr);
}

class VettingClientDevice : public ::testing::Test {
 protected:
  KernelWorld world;
  std::unique_ptr<DeviceModules> modules = std::make_unique<DeviceModules>(std::vector<std::string>{"tirn_vcd"});

  void TearDown() override { modules.reset(); }
};

TEST_F(VettingClientDevice, LoadPublishesTheDeviceAndItsNumber) {
  const int minor = ukshim_misc_minor("tirn-vc");
  ASSERT_GE(minor, 0);
  EXPECT_EQ(ukshim_log_count(), 0u);
  const std::string number = "10," + std::to_string(minor) + "\n";
  for (Tree tree : {Tree::Sysctl, Tree::Securityfs}) {
    EXPECT_EQ(readElement(tree, "fi/DDVC/device", 64).data, number) << treeName(tree);
    EXPECT_EQ(elementMode(tree, "fi/DDVC/device") & 0777, 0444) << treeName(tree);
    // Its `set` keeps nothing.
    writeElement(tree, "fi/DDVC/device", "1,2");
    EXPECT_EQ(readElement(tree, "fi/DDVC/device", 64).data, number) << treeName(tree);
  }
  EXPECT_STREQ(ukshim_module_info("tirn_vcd", "license"), "GPL");
  EXPECT_STREQ(ukshim_module_info("tirn_vcd", "version"), "0.1");

  ASSERT_EQ(modules->unload("tirn_vcd"), 0);
  EXPECT_EQ(ukshim_misc_minor("tirn-vc"), -1);
  EXPECT_FALSE(elementExists(Tree::Sysctl, "fi/DDVC/device"));
  EXPECT_EQ(ukshim_log_count(), 0u);
}

TEST_F(VettingClientDevice, LoadAndUnloadFailures) {
  ASSERT_EQ(modules->unload("tirn_vcd"), 0);

  // The misc device refused.
  ukshim_misc_refuse_register(-EBUSY);
  EXPECT_EQ(ukshim_module_load("tirn_vcd"), -ENOMEM);
  EXPECT_EQ(kernelLog(),
            "<3>tirn-vcdevice: Failed to register misc device!\n"
            "<3>tirn-vcdevice: Failed to create client!\n");

  // The configuration refused: the device goes again.
  ukshim_log_clear();
  ukshim_securityfs_refuse("DDVC", EPERM);
  EXPECT_EQ(ukshim_module_load("tirn_vcd"), -EPERM);
  EXPECT_EQ(kernelLog(), "<3>tirn-vcdevice: Failed to attach configuration!\n");
  EXPECT_EQ(ukshim_misc_minor("tirn-vc"), -1);

  // An unregistration that fails is logged at unload.
  ukshim_log_clear();
  ASSERT_EQ(ukshim_module_load("tirn_vcd"), 0);
  ukshim_misc_refuse_deregister(-EINVAL);
  ASSERT_EQ(ukshim_module_unload("tirn_vcd"), 0);
  EXPECT_EQ(kernelLog(), "<3>tirn-vcdevice: Failed to unregister misc device in destructor!\n");
  EXPECT_EQ(ukshim_misc_minor("tirn-vc"), -1);

  // Without a vetting server: the core not up.
  ukshim_log_clear();
  ASSERT_EQ(ukshim_module_unload("tirn_core"), 0);
  EXPECT_EQ(ukshim_module_load("tirn_vcd"), -ENOMEM);
  EXPECT_EQ(kernelLog(),
            "<3>tirn-vcdevice: Vetting server not specified!\n"
            "<3>tirn-vcdevice: Failed to create client!\n");
  ASSERT_EQ(ukshim_module_load("tirn_core"), 0);
}

TEST_F(VettingClientDevice, RequestsAreStreamedOverReads) {
  DeviceFile client("tirn-vc");
  ASSERT_TRUE(client.isOpen());
  ASSERT_EQ(client.registerIn(1), 0);
  EXPECT_EQ(standInCoreRegistered(1), 1u);
  const Packet first = request(7, 20), second = request(8, 3);
  queue(first, 1);
  queue(second, 1);

  // The header, then the payload; a read asking for more gets only what remains.
  EXPECT_EQ(client.read(12), Packet(first.begin(), first.begin() + 12));
  EXPECT_EQ(client.read(100), Packet(first.begin() + 12, first.end()));
  // A read of 0 bytes fetches the next request and delivers nothing of it.
  EXPECT_EQ(client.read(0).size(), 0u);
  EXPECT_EQ(standInCoreQueued(1), 0u);
  EXPECT_EQ(client.read(5), Packet(second.begin(), second.begin() + 5));
  // Half read: no write gets through.
  EXPECT_EQ(client.write(verdict(8, 0)), -EINPROGRESS);
  EXPECT_EQ(client.read(4096), Packet(second.begin() + 5, second.end()));

  // Whole: the verdict reaches the server.
  EXPECT_EQ(client.write(verdict(8, 1)), 24);
  ASSERT_EQ(standInCoreVerdictCount(), 1u);
  EXPECT_EQ(standInCoreVerdict(0).vettingId, 8u);
  EXPECT_EQ(standInCoreVerdict(0).response, 1u);
}

TEST_F(VettingClientDevice, WritesOutsideThePacketBoundsAreRefused) {
  standInCoreSetMinPacketSize(16);
  DeviceFile client("tirn-vc");
  ASSERT_EQ(client.registerIn(0), 0);
  EXPECT_EQ(client.ioctl(TIRN_VC_IOCTL_MAXPACKET), 65536);
  // The server's own refusal (a response too short for its fields) is the write's result.
  const struct {
    std::size_t size;
    long result;
  } cases[] = {{15, -EIO}, {16, -EINVAL}, {24, 24}, {65536, 65536}, {65537, -EIO}};
  for (const auto& c : cases) {
    Packet packet = tirnPacket(TIRN_PKT_VETRESPONSE, Packet(c.size - 12));
    EXPECT_EQ(client.write(packet), c.result) << c.size;
  }
  EXPECT_EQ(standInCoreVerdictCount(), 2u);
  EXPECT_EQ(client.write(ukshim_faulting_user_pointer(), 24), -EFAULT);
  EXPECT_EQ(standInCoreVerdictCount(), 2u);
}

// Each operation's checks, in order: no server, no client, another task, not registered.
TEST_F(VettingClientDevice, OperationsCheckTheirCallerAndRegistration) {
  DeviceFile client("tirn-vc");
  ASSERT_TRUE(client.isOpen());
  Packet buffer(64);
  // Before registration: reads, writes and poll fail; the ioctls work.
  EXPECT_EQ(client.read(buffer.data(), buffer.size()), -EIO);
  EXPECT_EQ(client.write(verdict(1, 0)), -EIO);
  EXPECT_EQ(client.poll(), pollOfError(EIO));
  EXPECT_EQ(client.ioctl(TIRN_VC_IOCTL_MAXPACKET), 65536);
  EXPECT_EQ(client.ioctl(TIRN_VC_IOCTL_SETWAITTIMEOUT, tirnPacket(0, le32Bytes(250))), 0);
  EXPECT_EQ(standInCoreLastTimeout(), 250u);
  ASSERT_EQ(client.registerIn(0), 0);
  // The server's refusals come back as they are.
  EXPECT_EQ(client.registerIn(0), -EBUSY);
  EXPECT_EQ(client.ioctl(0xFF04u), -ENOTTY);
  EXPECT_EQ(client.ioctl(TIRN_VC_IOCTL_REGISTER, ukshim_faulting_user_pointer()), -EFAULT);
  EXPECT_EQ(client.ioctl(TIRN_VC_IOCTL_REGISTER, ukshim_user_before_fault(15)), -EFAULT);
  queue(request(3, 0));

  // Another task: refused, except poll and release.
  struct task_struct* other = ukshim_task_new(300, world.initNs, world.initUts, 0, 1);
  std::thread([&] {
    ukshim_set_current(other);
    Packet bytes(64);
    EXPECT_EQ(client.read(bytes.data(), bytes.size()), -EBADFD);
    EXPECT_EQ(client.write(verdict(3, 0)), -EBADFD);
    EXPECT_EQ(client.ioctl(TIRN_VC_IOCTL_MAXPACKET), -EBADFD);
    EXPECT_EQ(client.ioctl(0xFF04u), -EBADFD);
    EXPECT_EQ(client.poll(), kPollIn);
    client.close();
    ukshim_set_current(nullptr);
  }).join();
  EXPECT_EQ(standInCoreClients(), 0u);
}

TEST_F(VettingClientDevice, DeregisteredClientsAndAVersionTheServerRefuses) {
  DeviceFile client("tirn-vc");
  Packet oldVersion = tirnPacket(0, le32Bytes(0));
  oldVersion[4] = 1;
  EXPECT_EQ(client.ioctl(TIRN_VC_IOCTL_REGISTER, oldVersion), -EPROTO);
  ASSERT_EQ(client.registerIn(2), 0);
  EXPECT_EQ(client.ioctl(TIRN_VC_IOCTL_DEREGISTER, tirnPacket(0, {})), 0);
  Packet buffer(16);
  EXPECT_EQ(client.read(buffer.data(), buffer.size()), -EIO);
}

TEST_F(VettingClientDevice, PollAndNonBlockingReadsFollowTheQueue) {
  DeviceFile client("tirn-vc");
  ASSERT_EQ(client.registerIn(0), 0);
  EXPECT_EQ(client.poll(), 0u);
  // The flags at the read count, not those at open.
  client.setFlags(O_RDWR | O_NONBLOCK);
  Packet buffer(64);
  EXPECT_EQ(client.read(buffer.data(), buffer.size()), -EAGAIN);
  queue(request(5, 2), 1);  // another group's request is not this client's
  EXPECT_EQ(client.poll(), 0u);
  queue(request(6, 2));
  EXPECT_EQ(client.poll(), kPollIn);
  EXPECT_EQ(client.read(buffer.data(), buffer.size()), 18);

  // Blocking: the read waits for the request, and poll sleeps on the group's queue.
  client.setFlags(O_RDWR);
  std::thread producer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue(request(9, 0));
  });
  EXPECT_EQ(client.poll(5000), kPollIn);
  EXPECT_EQ(client.read(buffer.data(), buffer.size()), 16);
  producer.join();
  std::thread late([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue(request(10, 0));
  });
  EXPECT_EQ(client.read(buffer.data(), buffer.size()), 16);
  EXPECT_EQ(buffer[12], 10);
  late.join();
}

// The receive buffer: the largest stream packet, halved on each failure down to the smallest,
// and a last try at the smallest when halving passed it.
TEST_F(VettingClientDevice, ReceiveBufferHalvesDownToTheSmallestPacket) {
  const struct {
    unsigned minimum, maximum;
    unsigned long failures;  // allocations of the buffer that fail
    long size;               // what 0xFF03 answers, or the open's error
  } cases[] = {
      {4096, 65536, 0, 65536}, {4096, 65536, 1, 32768},   {4096, 65536, 4, 4096}, {4096, 65536, 5, -ENOMEM},
      {3000, 10000, 2, 3000},  {3000, 10000, 3, -ENOMEM}, {8192, 4096, 0, 4096},  {8192, 4096, 1, -ENOMEM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.minimum) + "/" + std::to_string(c.maximum) + " failing " +
                 std::to_string(c.failures));
    standInCoreSetStreamPacketSizes(c.minimum, c.maximum);
    ukshim_log_clear();
    // The state is the open's first allocation, the buffer's tries follow.
    ukshim_fail_allocation_run(2, c.failures);
    DeviceFile client("tirn-vc");
    ukshim_fail_allocation_run(0, 0);
    if (c.size < 0) {
      EXPECT_FALSE(client.isOpen());
      EXPECT_EQ(client.openError(), c.size);
      EXPECT_EQ(kernelLog(), "<3>tirn-vcdevice: Cannot allocate internal receive packet!\n");
    } else {
      ASSERT_TRUE(client.isOpen());
      EXPECT_EQ(client.ioctl(TIRN_VC_IOCTL_MAXPACKET), c.size);
      EXPECT_EQ(ukshim_log_count(), 0u);
    }
    client.close();
    EXPECT_EQ(standInCoreClients(), 0u);
  }
  ukshim_log_clear();
  ukshim_fail_nth_allocation(1);
  DeviceFile noState("tirn-vc");
  EXPECT_EQ(noState.openError(), -ENOMEM);
  EXPECT_EQ(kernelLog(), "<3>tirn-vcdevice: Cannot allocate internal state!\n");
  EXPECT_EQ(standInCoreClients(), 0u);
}

}  // namespace
