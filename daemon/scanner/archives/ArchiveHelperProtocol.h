#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scanner/archives/ArchiveListing.h"
#include "scanner/archives/ArchiveToolEngine.h"

// What the daemon and an archive helper say to each other over the helper's one socket
// (its standard input and output). A helper serves one request after another: each request
// carries the operation's argument vector and its limits, each reply the engine's code and what
// the operation found. Both are framed by a 32-bit little-endian length.

// Largest request a helper accepts and largest reply the daemon accepts; a frame over either
// ends the conversation.
constexpr uint32_t kMaxArchiveRequestBytes = uint32_t{16} << 20;
constexpr uint32_t kMaxArchiveReplyBytes = 65536;

// A decimal count as the helper and the archive program write it; false for anything else,
// a value past 64 bits included.
bool parseArchiveNumber(const std::string& text, uint64_t& value);

// The argument that starts the helper program in its serving mode.
constexpr const char* kArchiveHelperServeArgument = "--serve";

// The frame of one request: the limits, then the argument vector (element 0 is the operation's
// label), each string ended by a zero byte.
std::string encodeArchiveRequest(const std::vector<std::string>& arguments, const ArchiveLimits& limits);
// False when the frame's body is malformed.
bool decodeArchiveRequest(const std::string& body, std::vector<std::string>& arguments, ArchiveLimits& limits);

// The frame of one reply; an extraction's incompleteness and encrypted names (see
// ArchiveOutcome) go with it.
std::string encodeArchiveReply(int32_t code, const ArchiveListing* listing, uint64_t writtenBytes,
                               const std::string& incomplete = std::string(), bool bytesExhausted = false,
                               bool namesEncrypted = false);
// What a reply's body says; false when it holds no code.
struct ArchiveReply {
  int32_t code = 0;
  bool hasListing = false;
  ArchiveListing listing;
  uint64_t writtenBytes = 0;
  std::string incomplete;
  bool bytesExhausted = false;
  bool namesEncrypted = false;
};
bool decodeArchiveReply(const std::string& body, ArchiveReply& reply);

// Reads one frame's body from a blocking descriptor; false at its end or on a frame over
// maxBytes.
bool readArchiveFrame(int fd, uint32_t maxBytes, std::string& body);
// Writes a whole frame; false when the other side is gone.
bool writeArchiveFrame(int fd, const std::string& frame);

// ---- The helper's side. ----

// Once at the helper's start: no core files, and the end of the thread that started it ends it.
void prepareArchiveHelperProcess();

// Before each request: an address-space limit and a CPU-time limit counted from what the helper
// holds and has used so far, so that every request gets its own allowance whatever came before.
void applyArchiveHelperLimits(const ArchiveLimits& limits);

// The CPU seconds one request may use: its own figure, or its wall-clock bound rounded up.
uint64_t archiveCpuSeconds(const ArchiveLimits& limits);

// False in builds with the address sanitizer, whose shadow memory no address-space limit
// leaves room for: there the helper runs without one.
bool archiveHelperMemoryLimitApplies();
