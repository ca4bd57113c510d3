#include "protection/InterceptorDeviceClient.h"
#include "protection/support/FakeInterceptorDevice.h"

#include "common/TempDir.h"

#include "tirn-vettingclient.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>

// The request block is the one nothrow allocation of the client: the largest size asked for
// shows whether a refused request was allocated anyway.
namespace {
std::atomic<std::size_t> largestNothrowAllocation{0};
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  std::size_t seen = largestNothrowAllocation.load();
  while (size > seen && !largestNothrowAllocation.compare_exchange_weak(seen, size)) {
  }
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

Bytes blockBytes(const std::uint8_t* block) {
  std::uint32_t payloadLength;
  std::memcpy(&payloadLength, block + 8, 4);
  return Bytes(block, block + 12 + payloadLength);
}

// A file-access request as the interceptor sends it: vetting id, then opaque detail bytes.
Bytes fileRequest(std::uint32_t vettingId, std::size_t detailBytes) {
  Bytes payload = le32Bytes(vettingId);
  for (std::size_t i = 0; i < detailBytes; ++i) payload.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return tirnPacket(TIRN_PKT_FILEDETAIL, payload);
}

class InterceptorDeviceClientTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeInterceptorDevice device{dir.path()};
};

TEST_F(InterceptorDeviceClientTest, OpenRegistersSetsTheTimeoutAndCloseDeregisters) {
  const int fd = openVettingClient(5, 250);
  ASSERT_GE(fd, 0);
  closeVettingClient(fd);
  const auto ioctls = device.ioctls();
  ASSERT_EQ(ioctls.size(), 3u);
  EXPECT_EQ(ioctls[0].request, TIRN_VC_IOCTL_REGISTER);
  EXPECT_EQ(ioctls[0].packet, tirnPacket(TIRN_PKT_REG, le32Bytes(5)));
  EXPECT_EQ(ioctls[1].request, TIRN_VC_IOCTL_SETWAITTIMEOUT);
  EXPECT_EQ(ioctls[1].packet, tirnPacket(TIRN_PKT_SETVETTIMEOUT, le32Bytes(250)));
  EXPECT_EQ(ioctls[2].request, TIRN_VC_IOCTL_DEREGISTER);
  EXPECT_EQ(ioctls[2].packet, tirnPacket(TIRN_PKT_DEREG, {}));
  EXPECT_EQ(device.openDescriptors(), 0u);
}

TEST_F(InterceptorDeviceClientTest, FailingRegistrationStepClosesTheDescriptor) {
  for (unsigned long failing : {TIRN_VC_IOCTL_REGISTER, TIRN_VC_IOCTL_SETWAITTIMEOUT}) {
    SCOPED_TRACE(failing);
    TempDir otherDir;
    FakeInterceptorDevice other(otherDir.path());
    other.failIoctl(failing, EINVAL);
    EXPECT_EQ(openVettingClient(0, 0), -1);
    EXPECT_EQ(other.openDescriptors(), 0u);
  }
}

TEST_F(InterceptorDeviceClientTest, ResponseCarriesTheRequestsVettingId) {
  const int fd = openVettingClient(0, 0);
  ASSERT_GE(fd, 0);
  const Bytes request = fileRequest(7, 60);
  EXPECT_EQ(sendVettingResponse(fd, request.data(), 0), 24);
  EXPECT_EQ(sendVettingResponse(fd, request.data(), 1), 24);
  const auto writes = device.writes();
  ASSERT_EQ(writes.size(), 2u);
  const Bytes allow = {0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00,
                       0x07, 0x00, 0x00, 0x00, 0,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(writes[0], allow);
  Bytes deny = allow;
  deny[16] = 1;
  EXPECT_EQ(writes[1], deny);

  // A request too short to hold a vetting id is not answered.
  const Bytes bare = tirnPacket(TIRN_PKT_FILEDETAIL, {7, 0});
  EXPECT_EQ(sendVettingResponse(fd, bare.data(), 0), -1);
  EXPECT_EQ(sendVettingResponse(fd, nullptr, 0), -1);
  EXPECT_EQ(device.writes().size(), 2u);
  closeVettingClient(fd);
}

// However the device splits a request over reads, the block holds it whole.
TEST_F(InterceptorDeviceClientTest, RequestComesBackWholeOverAnySplit) {
  const int fd = openVettingClient(0, 0);
  ASSERT_GE(fd, 0);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{12}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    device.setReadChunk(chunk);
    const Bytes request = fileRequest(chunk == SIZE_MAX ? 99 : static_cast<std::uint32_t>(chunk), 300);
    device.queuePacket(request);
    std::uint8_t* block = readVettingRequest(fd);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(blockBytes(block), request);
    freeVettingRequest(fd, block);
  }
  // A request of the header alone is a block of twelve bytes.
  device.queuePacket(tirnPacket(TIRN_PKT_EXTVETDETAILONLY, {}));
  std::uint8_t* block = readVettingRequest(fd);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(blockBytes(block), tirnPacket(TIRN_PKT_EXTVETDETAILONLY, {}));
  freeVettingRequest(fd, block);
  closeVettingClient(fd);
}

// A payload length above the limit is refused before anything is allocated for it, and the
// refused request is read to its end so that the next one still starts at its header.
TEST_F(InterceptorDeviceClientTest, OversizedRequestIsRefusedWithoutAllocating) {
  const int fd = openVettingClient(0, 0);
  ASSERT_GE(fd, 0);
  Bytes oversized = fileRequest(3, kVettingRequestPayloadLimit - 3);
  const Bytes next = fileRequest(4, 20);
  device.queuePacket(oversized);
  device.queuePacket(next);
  largestNothrowAllocation = 0;
  EXPECT_EQ(readVettingRequest(fd), nullptr);
  EXPECT_LT(largestNothrowAllocation.load(), std::size_t{kVettingRequestPayloadLimit});
  std::uint8_t* block = readVettingRequest(fd);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(blockBytes(block), next);
  // The watch on allocations sees the request blocks.
  EXPECT_EQ(largestNothrowAllocation.load(), next.size());
  freeVettingRequest(fd, block);

  // 0xFFFFFFF4 would wrap 12 + payloadLength to 0 in 32 bits. The device has nothing more, so
  // the non-blocking read behind the timed form ends the skipping.
  Bytes wrapping = tirnPacket(TIRN_PKT_FILEDETAIL, {});
  const Bytes length = le32Bytes(0xFFFFFFF4u);
  std::copy(length.begin(), length.end(), wrapping.begin() + 8);
  device.queuePacket(wrapping);
  largestNothrowAllocation = 0;
  EXPECT_EQ(readVettingRequestTimed(fd, 1000), nullptr);
  EXPECT_EQ(largestNothrowAllocation.load(), 0u);
  closeVettingClient(fd);
}

TEST_F(InterceptorDeviceClientTest, ShortOrFailedReadGivesNull) {
  const int fd = openVettingClient(0, 0);
  ASSERT_GE(fd, 0);
  // The header promises 40 payload bytes; the device ends after 8.
  Bytes cut = fileRequest(1, 36);
  cut.resize(12 + 8);
  device.queuePacket(cut);
  EXPECT_EQ(readVettingRequestTimed(fd, 1000), nullptr);
  // A header cut short.
  device.queuePacket(Bytes{0x00, 0x10, 0x00});
  EXPECT_EQ(readVettingRequestTimed(fd, 1000), nullptr);
  device.queuePacket(fileRequest(2, 8));
  device.failNextRead(EIO);
  EXPECT_EQ(readVettingRequest(fd), nullptr);
  closeVettingClient(fd);
}

TEST_F(InterceptorDeviceClientTest, TimedReadRestoresTheFlagsOnEveryPath) {
  const int fd = openVettingClient(0, 0);
  ASSERT_GE(fd, 0);
  const int flags = device.calls().fcntl(device.calls().context, fd, F_GETFL, 0);
  ASSERT_EQ(flags & O_NONBLOCK, 0);
  struct Outcome {
    const char* name;
    std::function<void()> prepare;
    bool expectRequest;
  };
  const Outcome outcomes[] = {
      {"TimeOut", [] {}, false},
      {"Data", [&] { device.queuePacket(fileRequest(11, 16)); }, true},
      {"Error",
       [&] {
         device.queuePacket(fileRequest(12, 16));
         device.failNextRead(EIO);
       },
       false},
  };
  for (const Outcome& outcome : outcomes) {
    SCOPED_TRACE(outcome.name);
    outcome.prepare();
    std::uint8_t* block = readVettingRequestTimed(fd, 20);
    EXPECT_EQ(block != nullptr, outcome.expectRequest);
    freeVettingRequest(fd, block);
    EXPECT_EQ(device.calls().fcntl(device.calls().context, fd, F_GETFL, 0), flags);
  }
  // Every read behind the timed form ran without blocking.
  for (int seen : device.flagsAtReads()) EXPECT_NE(seen & O_NONBLOCK, 0);
  EXPECT_FALSE(device.flagsAtReads().empty());
  closeVettingClient(fd);
}

TEST_F(InterceptorDeviceClientTest, ProcessExclusionOpensIdle) {
  const int fd = openProcessExclusion();
  ASSERT_GE(fd, 0);
  const auto ioctls = device.ioctls();
  ASSERT_EQ(ioctls.size(), 2u);
  EXPECT_EQ(ioctls[0].request, TIRN_PE_IOCTL_ACTIVE);
  EXPECT_EQ(ioctls[1].request, TIRN_PE_IOCTL_IDLE);
  EXPECT_EQ(device.exclusionState(), "idle");
  EXPECT_EQ(setProcessExclusionActive(fd), 0);
  EXPECT_EQ(device.exclusionState(), "active");
  EXPECT_EQ(setProcessExclusionIdle(fd), 0);
  EXPECT_EQ(device.exclusionState(), "idle");
  EXPECT_EQ(closeProcessExclusion(fd), 0);
  EXPECT_EQ(device.exclusionState(), "closed");

  device.failIoctl(TIRN_PE_IOCTL_IDLE, EIO);
  EXPECT_EQ(openProcessExclusion(), -1);
  EXPECT_EQ(device.openDescriptors(), 0u);
}

// The fake keeps the device rules the client depends on, so tests built on it catch a client
// that breaks them.
TEST_F(InterceptorDeviceClientTest, FakeDeviceKeepsTheDeviceRules) {
  const InterceptorDeviceCalls& calls = device.calls();
  const std::string node = dir.path() + "/dev/tirn-vc";
  const int unregistered = calls.open(calls.context, node.c_str(), O_RDWR);
  ASSERT_GE(unregistered, 0);
  std::uint8_t byte;
  errno = 0;
  EXPECT_EQ(calls.read(calls.context, unregistered, &byte, 1), -1);
  EXPECT_EQ(errno, EIO);
  calls.close(calls.context, unregistered);

  const int fd = openVettingClient(0, 0);
  ASSERT_GE(fd, 0);
  int otherThreadError = 0;
  std::thread([&] {
    std::uint8_t b;
    if (calls.read(calls.context, fd, &b, 1) < 0) otherThreadError = errno;
  }).join();
  EXPECT_EQ(otherThreadError, EBADFD);

  device.queuePacket(fileRequest(1, 4));
  std::uint8_t header[12];
  ASSERT_EQ(calls.read(calls.context, fd, header, sizeof header), 12);
  errno = 0;
  EXPECT_EQ(sendVettingResponse(fd, fileRequest(1, 4).data(), 0), -1);
  EXPECT_EQ(errno, EINPROGRESS);
  closeVettingClient(fd);
}

}  // namespace
