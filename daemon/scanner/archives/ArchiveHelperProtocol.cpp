/*
 * Carries requests and replies between the daemon and a helper, and sets the helper's resource
 * limits. Each message is a frame: a four-byte little-endian length, then the body. A request body
 * holds the limits as text and then the arguments, each piece ended by a NUL; a reply body is
 * lines of key=value. Encoders return complete frames for writeArchiveFrame, while decoders take
 * the bare body that readArchiveFrame yields. CPU and address-space limits are set relative to
 * what the process has already used, so they have to be applied anew for each request.
 */
#include "scanner/archives/ArchiveHelperProtocol.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "foundation/TextEncoding.h"

namespace {

std::string encodeLimits(const ArchiveLimits& limits) {
  // The longest text is three numbers of 20 digits, two of 10, four colons and the NUL, 85 bytes
  // in all.
  char text[160];
  std::snprintf(text, sizeof text, "%" PRIu64 ":%" PRIu64 ":%" PRIu32 ":%" PRIu32 ":%" PRIu64, limits.maxExtractedBytes,
                limits.maxEntries, limits.timeLimitMilliseconds, limits.cpuSeconds, limits.maxMemoryBytes);
  return text;
}

// Fields come in the order encodeLimits writes them. The fifth runs to the end of the text, so a
// sixth fails on its colon. limits is assigned only after every check has passed.
bool decodeLimits(const std::string& text, ArchiveLimits& limits) {
  uint64_t values[5];
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t end = i == 4 ? text.size() : text.find(':', start);
    if (end == std::string::npos || !parseArchiveNumber(text.substr(start, end - start), values[i])) return false;
    start = end + 1;
  }
  // Without this test the casts below would drop the high bits, turning 4294967296 into 0.
  if (values[2] > UINT32_MAX || values[3] > UINT32_MAX) return false;
  limits.maxExtractedBytes = values[0];
  limits.maxEntries = values[1];
  limits.timeLimitMilliseconds = static_cast<uint32_t>(values[2]);
  limits.cpuSeconds = static_cast<uint32_t>(values[3]);
  limits.maxMemoryBytes = values[4];
  return true;
}

std::string framed(const std::string& body) {
  const uint32_t size = static_cast<uint32_t>(body.size());
  std::string frame(4, '\0');
  // Lowest byte first: a body of 300 bytes gets the header 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return frame + body;
}

// A stream may deliver fewer bytes than asked for, so it reads on until size is used up. An end of
// stream before that is a failure; a size of 0 succeeds without reading.
bool readExactly(int fd, char* out, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// An argument must not contain a NUL, since it would arrive as two. Empty arguments survive as two
// NULs in a row.
std::string encodeArchiveRequest(const std::vector<std::string>& arguments, const ArchiveLimits& limits) {
  std::string body = encodeLimits(limits);
  body += '\0';
  for (const std::string& argument : arguments) {
    body += argument;
    body += '\0';
  }
  return framed(body);
}

bool decodeArchiveRequest(const std::string& body, std::vector<std::string>& arguments, ArchiveLimits& limits) {
  // With a NUL required at the end, every find in the loop succeeds and end is a real position.
  if (body.empty() || body.back() != '\0') return false;
  arguments.clear();
  size_t start = 0;
  bool first = true;
  while (start < body.size()) {
    const size_t end = body.find('\0', start);
    const std::string piece = body.substr(start, end - start);
    if (first && !decodeLimits(piece, limits)) return false;
    if (!first) arguments.push_back(piece);
    first = false;
    start = end + 1;
  }
  // Limits without a single argument are no request, though limits has been filled by then.
  return !arguments.empty();
}

std::string encodeArchiveReply(int32_t code, const ArchiveListing* listing, uint64_t writtenBytes,
                               const std::string& incomplete, bool bytesExhausted, bool namesEncrypted) {
  std::string text;
  if (listing) {
    text += "format=" + toUtf8(listing->formatName) + "\n";
    text += "unpacked=" + std::to_string(listing->unpackedSize) + "\n";
    text += "packed=" + std::to_string(listing->packedSize) + "\n";
  }
  text += "written=" + std::to_string(writtenBytes) + "\n";
  if (!incomplete.empty()) {
    // One line: a member's name may hold anything.
    std::string line = incomplete;
    // A line break inside the text would let its remainder be read as a key of its own, such as
    // "code=0".
    for (char& c : line)
      if (c == '\n' || c == '\r' || c == '\0') c = ' ';
    text += "incomplete=" + line + "\n";
  }
  if (bytesExhausted) text += "exhausted=1\n";
  if (namesEncrypted) text += "names=encrypted\n";
  // The code comes last, so a reply cut short lacks it and decodeArchiveReply returns false.
  text += "code=" + std::to_string(code) + "\n";
  return framed(text);
}

// Unknown keys and numbers that don't parse are passed over, leaving the field as the caller had
// it. Only the code is required, and only "format" marks a listing as present.
bool decodeArchiveReply(const std::string& body, ArchiveReply& reply) {
  bool hasCode = false;
  size_t start = 0;
  while (start < body.size()) {
    const size_t end = body.find('\n', start);
    if (end == std::string::npos) break;  // a line cut short counts for nothing
    const std::string line = body.substr(start, end - start);
    start = end + 1;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    uint64_t number = 0;
    if (key == "format") {
      reply.listing.formatName = fromUtf8(value);
      reply.hasListing = true;
    } else if (key == "unpacked" && parseArchiveNumber(value, number)) {
      reply.listing.unpackedSize = number;
    } else if (key == "packed" && parseArchiveNumber(value, number)) {
      reply.listing.packedSize = number;
    } else if (key == "written" && parseArchiveNumber(value, number)) {
      reply.writtenBytes = number;
    } else if (key == "incomplete") {
      reply.incomplete = value;
    } else if (key == "exhausted") {
      reply.bytesExhausted = value == "1";
    } else if (key == "names") {
      reply.namesEncrypted = value == "encrypted";
    } else if (key == "code") {
      char* endOfNumber = nullptr;
      const long code = std::strtol(value.c_str(), &endOfNumber, 10);
      // The whole value must be a number within int32_t. reply.code is assigned even when it
      // isn't, so reply counts only when the function returns true.
      hasCode = !value.empty() && *endOfNumber == '\0' && code >= INT32_MIN && code <= INT32_MAX;
      reply.code = static_cast<int32_t>(code);
    }
  }
  return hasCode;
}

bool readArchiveFrame(int fd, uint32_t maxBytes, std::string& body) {
  unsigned char header[4];
  if (!readExactly(fd, reinterpret_cast<char*>(header), sizeof header)) return false;
  // The top byte is widened first because 0x80 shifted left by 24 doesn't fit in a signed int.
  const uint32_t size = header[0] | header[1] << 8 | header[2] << 16 | uint32_t{header[3]} << 24;
  // The announced length is checked before the body is allocated, so a false header can't demand
  // up to 4 GiB.
  if (size > maxBytes) return false;
  body.assign(size, '\0');
  return readExactly(fd, body.data(), size);
}

bool writeArchiveFrame(int fd, const std::string& frame) {
  size_t done = 0;
  while (done < frame.size()) {
    // A socket never raises SIGPIPE this way; a pipe does, which a helper may die of.
    ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    // On a pipe send fails with ENOTSOCK and write takes over; the checks below then judge
    // whichever call came last.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The kernel kills the helper when the thread that started it ends, even if the daemon had no
// chance to do so. A core size of 0 keeps a crash from writing a dump.
void prepareArchiveHelperProcess() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
}

uint64_t archiveCpuSeconds(const ArchiveLimits& limits) {
  if (limits.cpuSeconds > 0) return limits.cpuSeconds;
  // Rounds the time limit up to whole seconds and adds one: 1500 ms gives 2 + 1 = 3. Widening to
  // 64 bits first keeps the addition from wrapping.
  return (uint64_t{limits.timeLimitMilliseconds} + 999) / 1000 + 1;
}

namespace {

// The process's address space in bytes (what RLIMIT_AS counts); 0 when it can't be read.
uint64_t mappedBytes() {
  // The first number in statm is the total program size in pages; 5000 pages of 4096 bytes make
  // 20480000.
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  return read && pageSize > 0 ? pages * static_cast<uint64_t>(pageSize) : 0;
}

}  // namespace

void applyArchiveHelperLimits(const ArchiveLimits& limits) {
  // The kernel counts CPU time over the process's whole life; the allowance starts at what the
  // earlier requests used, rounded up.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const uint64_t used = static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1;
  rlimit cpu{};
  ::getrlimit(RLIMIT_CPU, &cpu);
  // With 2 s of user and 1 s of system time, used is 4, and an allowance of 3 puts the limit at 7.
  // Only the soft limit moves: an unprivileged process couldn't raise a lowered hard limit again
  // for the next request.
  cpu.rlim_cur = std::min<rlim_t>(used + archiveCpuSeconds(limits), cpu.rlim_max);
  ::setrlimit(RLIMIT_CPU, &cpu);
  if (archiveHelperMemoryLimitApplies()) {
    // The address space, too, is the whole process's: what earlier requests left mapped (an
    // engine library loaded on first use, the heaps and stacks of its decoding threads, freed
    // heap kept for the next request) would come off the next request's allowance, and an
    // archive that fits in a fresh helper would fail after others. Each request gets its bound
    // on top of what the helper holds when it starts.
    rlimit memory{};
    ::getrlimit(RLIMIT_AS, &memory);
    const uint64_t held = mappedBytes();
    // With 200 MiB held and 512 allowed, the limit becomes 712 MiB. A bound of 0, or a sum that
    // would wrap around to a small number, leaves only the hard limit.
    memory.rlim_cur = limits.maxMemoryBytes > 0 && limits.maxMemoryBytes <= UINT64_MAX - held
                          ? std::min<rlim_t>(held + limits.maxMemoryBytes, memory.rlim_max)
                          : memory.rlim_max;
    ::setrlimit(RLIMIT_AS, &memory);
  }
}

// AddressSanitizer reserves a vast range of address space for its shadow memory, which RLIMIT_AS
// would count, so such builds go without the limit. GCC announces it by a macro, Clang through
// __has_feature.
bool archiveHelperMemoryLimitApplies() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

// Accepts digits only, with no sign or space, and leaves value alone on failure. Twenty digits are
// enough for UINT64_MAX.
bool parseArchiveNumber(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap: after 1844674407370955161 a final 5
    // gives exactly UINT64_MAX and passes, a 6 is refused.
    if (parsed > (UINT64_MAX - digit) / 10) return false;
    parsed = parsed * 10 + digit;
  }
  value = parsed;
  return true;
}
