// The daemon's side of the two interceptor devices: the vetting-client device "tirn-vc", from
// which guard workers read vetting requests and to which they write verdicts, and the
// process-exclusion device "tirn-pe", whose open descriptor keeps the daemon's own file accesses
// out of interception. Plain C-style calls over descriptors and heap blocks: -1 or null on
// failure, nothing logged; the caller reports. Every system call goes through the table of
// InterceptorDeviceCalls.h.
//
// A vetting-client descriptor may only be used by the thread that opened it: the device
// refuses every other task.
#pragma once

#include <sys/types.h>

#include <cstdint>

// Requests whose payload is larger are refused (and read past, so the next request still
// starts at its header). A request carries a path and, in its extended forms, the process
// environment; both stay far below this.
inline constexpr std::uint32_t kVettingRequestPayloadLimit = 4u << 20;

// The node path "<node directory><name>" of the misc device `name`, made or repaired when
// needed, as a heap copy the caller frees with free(); null when the device cannot be found or
// its node cannot be made. The device is looked up in the misc-device list first, then through
// the element `elementPath` under the configuration-tree root.
char* findInterceptorDevice(const char* name, const char* elementPath);
char* vettingClientDevicePath();
char* processExclusionDevicePath();

// An open, registered vetting client of `group` with the device's wait timeout set, or -1.
int openVettingClient(std::uint32_t group, std::uint32_t timeoutMs);
// Deregisters (whatever the device answers) and closes.
void closeVettingClient(int fd);

// The next request as one heap block of 12 + payloadLength bytes, header first, exactly as the
// device delivered it; null on failure. Blocks until the device has a request. The block is
// released with freeVettingRequest.
std::uint8_t* readVettingRequest(int fd);
// The same, but waits at most `timeoutMs` for a request; null when none came. The descriptor's
// status flags are as before on return.
std::uint8_t* readVettingRequestTimed(int fd, int timeoutMs);
void freeVettingRequest(int fd, std::uint8_t* request);
// Writes the verdict (0 allow, 1 deny) for the request's vetting id; the write's result, or -1
// when the request is too short to hold a vetting id.
ssize_t sendVettingResponse(int fd, const std::uint8_t* request, std::int32_t response);

// An open process-exclusion descriptor, left idle; or -1.
int openProcessExclusion();
// The ioctl's result: negative on failure.
int setProcessExclusionActive(int fd);
int setProcessExclusionIdle(int fd);
// Closing ends the exclusion.
int closeProcessExclusion(int fd);

// The file a vetting request is about, reached over its vetting-client descriptor while the
// request is decided. Results of the write where nothing is read back; -1 on every failure,
// also for a reply that is not a well-formed stream-data packet of the expected length.
std::int32_t vettingStreamLength(int fd);  // low 32 bits of the length
ssize_t vettingStreamSeek(int fd, std::uint32_t offset, std::uint32_t mode);
// Reads at most `size` bytes into `buffer`; a reply announcing more is refused whole and
// nothing beyond `size` bytes is ever written. 0 when the reply's size is 0.
ssize_t vettingStreamRead(int fd, void* buffer, std::uint32_t size);
std::int32_t vettingStreamWrite(int fd, const void* data, std::uint32_t length);  // low 32 bits of the size written
ssize_t vettingStreamUnlinkFile(int fd);
ssize_t vettingStreamTruncate(int fd, std::uint32_t length);
// Prints the stream to standard output in 4,096-byte pieces, each as "**** %s\n", until a piece
// is shorter or 65,536 bytes have been read; returns the bytes read.
std::int64_t dumpVettingStream(int fd);
