// What the interceptor devices hand the daemon is read as hostile: feed an arbitrary byte stream,
// cut into reads of an arbitrary size, to the request reader, the verdict writer, the stream
// helpers and the node lookup's list parsing.
#include "protection/InterceptorDeviceCalls.h"
#include "protection/InterceptorDeviceClient.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct DeviceStream {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t position = 0;
  std::size_t chunk = 1;
};

DeviceStream& streamOf(void* context) { return *static_cast<DeviceStream*>(context); }

InterceptorDeviceCalls makeCalls(DeviceStream& stream) {
  InterceptorDeviceCalls calls = systemInterceptorDeviceCalls();
  calls.context = &stream;
  calls.miscDevices = "/fuzz/misc";
  calls.nodeDirectory = "/fuzz/dev/";
  calls.securityTreeRoot = "/fuzz/security";
  calls.procTreeRoot = "/fuzz/proc";
  calls.open = [](void*, const char*, int) { return 3; };
  calls.close = [](void*, int) { return 0; };
  calls.read = [](void* context, int, void* buffer, std::size_t length) -> ssize_t {
    DeviceStream& s = streamOf(context);
    std::size_t count = length < s.chunk ? length : s.chunk;
    if (count > s.size - s.position) count = s.size - s.position;
    if (count > 0) std::memcpy(buffer, s.data + s.position, count);
    s.position += count;
    return static_cast<ssize_t>(count);
  };
  calls.write = [](void*, int, const void*, std::size_t length) { return static_cast<ssize_t>(length); };
  calls.ioctl = [](void*, int, unsigned long, void*) { return 0; };
  calls.poll = [](void*, struct pollfd* fds, nfds_t, int) {
    fds[0].revents = POLLIN;
    return 1;
  };
  calls.fcntl = [](void*, int, int, int) { return 0; };
  // Every tree root is a directory and no node exists, so the lookup reads as far as it can.
  calls.stat = [](void*, const char* path, struct stat* out) {
    std::memset(out, 0, sizeof *out);
    if (std::strncmp(path, "/fuzz/dev/", 10) == 0) {
      errno = ENOENT;
      return -1;
    }
    out->st_mode = S_IFDIR;
    return 0;
  };
  calls.mknod = [](void*, const char*, mode_t, dev_t) { return 0; };
  calls.unlink = [](void*, const char*) { return 0; };
  return calls;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The stream dump prints what it reads.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  DeviceStream stream;
  stream.chunk = 1 + data[0] % 64;
  const std::uint8_t plan = data[1];
  stream.data = data + 2;
  stream.size = size - 2;
  const InterceptorDeviceCalls calls = makeCalls(stream);
  const InterceptorDeviceCalls* previous = setInterceptorDeviceCalls(&calls);

  for (unsigned step = 0; step < 32 && stream.position < stream.size; ++step) {
    const std::size_t before = stream.position;
    switch ((plan + step) % 7) {
      case 0:
      case 1: {
        std::uint8_t* request = (plan & 0x80) ? readVettingRequestTimed(3, 0) : readVettingRequest(3);
        sendVettingResponse(3, request, 1);
        freeVettingRequest(3, request);
        break;
      }
      case 2: {
        // A buffer of exactly the size asked for, so any write past it is caught.
        const std::uint32_t ask = (plan >> 3) % 40;
        std::vector<std::uint8_t> buffer(ask);
        vettingStreamRead(3, buffer.empty() ? nullptr : buffer.data(), ask);
        break;
      }
      case 3:
        vettingStreamLength(3);
        break;
      case 4: {
        const std::uint8_t bytes[3] = {1, 2, 3};
        vettingStreamWrite(3, bytes, sizeof bytes);
        break;
      }
      case 5:
        dumpVettingStream(3);
        break;
      case 6:
        std::free(findInterceptorDevice("tirn-vc", "/fi/DDVC/device"));
        break;
    }
    if (stream.position == before) break;
  }
  setInterceptorDeviceCalls(previous);
  return 0;
}
