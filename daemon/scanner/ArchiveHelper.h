#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scanner/ArchiveListing.h"
#include "scanner/ArchiveToolEngine.h"

// Archive operations run in helper processes: the archive library decodes hostile bytes, and a
// decoder that crashes, allocates without end or never returns must take only its helper down,
// never the daemon. The helper is a program of this system, started by exec (never a fork of
// the threaded daemon), with its own address-space and CPU-time limits and a time bound of its
// own after which it is killed.

// The environment variable through which a helper receives its limits.
constexpr const char* kArchiveLimitsVariable = "VEXO_ARCHIVE_LIMITS";

// What one helper run gave.
struct ArchiveHelperOutcome {
  enum class End {
    kExited,      // ended by itself; `status` is its exit status
    kSignalled,   // ended by a signal; `status` is its number
    kTimedOut,    // killed after its time bound
    kNotStarted,  // could not be started; `status` is the errno value
  };
  End end = End::kNotStarted;
  int status = 0;
  // The engine's exit code: the helper's exit status, or 2 when it did not end by itself.
  int32_t code = 2;
  // What the helper reported besides its code.
  bool hasListing = false;
  ArchiveListing listing;
  uint64_t writtenBytes = 0;
};

// Runs the helper program with the argument vector (element 0 is the operation's label) within
// the limits, and waits for it. Never throws.
ArchiveHelperOutcome runArchiveHelper(const std::string& program,
                                      const std::vector<std::string>& arguments,
                                      const ArchiveLimits& limits);

// How a helper ended, in words for the log, when it did not end as the engine ends (killed, over
// a limit, out of memory, not started); empty for an ordinary end.
std::string describeAbnormalEnd(const ArchiveHelperOutcome& outcome, const ArchiveLimits& limits);

// ---- The helper's side. ----

// The limits in the form of the environment variable, and back (false when malformed).
std::string encodeArchiveLimits(const ArchiveLimits& limits);
bool decodeArchiveLimits(const std::string& text, ArchiveLimits& limits);

// Applies the address-space, CPU-time and core-size limits to the calling process, and ends it
// when the process that started it goes away.
void applyArchiveHelperLimits(const ArchiveLimits& limits);

// False in builds with the address sanitizer, whose shadow memory no address-space limit
// leaves room for: there the helper runs without one.
bool archiveHelperMemoryLimitApplies();

// The record a helper writes to its standard output at its end.
std::string encodeArchiveHelperResult(int32_t code, const ArchiveListing* listing,
                                      uint64_t writtenBytes);
