#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scanner/archives/ArchiveListing.h"
#include "scanner/archives/ArchiveToolEngine.h"

// Archive operations run in helper processes: the archive library decodes hostile bytes, and a
// decoder that crashes, allocates without end or never returns must take only its helper down,
// never the daemon. The helper is a program of this system, started by exec (never a fork of
// the threaded daemon), with an address-space and a CPU-time limit for every request, and a time
// bound per request after which the daemon kills it.
//
// Starting a program costs far more than a small archive's work, so each calling thread keeps
// its own helper and hands it one request after another. A helper that crashed, hit a limit or
// its time bound, ran out of memory or served its share of requests is replaced by a fresh one
// at the thread's next request; a thread's helper ends with the thread (and with the daemon).

// What one request gave.
struct ArchiveHelperOutcome {
  enum class End {
    kReplied,     // the helper answered; `status` is the engine's code (its low byte)
    kExited,      // the helper ended by itself without answering; `status` is its exit status
    kSignalled,   // ended by a signal; `status` is its number
    kTimedOut,    // killed after its time bound
    kNotStarted,  // could not be started; `status` is the errno value
    kMalformed,   // answered with something that is no reply; killed
  };
  End end = End::kNotStarted;
  int status = 0;
  // The engine's code: the helper's reply, or 2 when it gave none.
  int32_t code = 2;
  // What the helper reported besides its code.
  bool hasListing = false;
  ArchiveListing listing;
  uint64_t writtenBytes = 0;
  // An extraction's incompleteness, as the helper reported it (see ArchiveOutcome).
  std::string incomplete;
  bool bytesExhausted = false;
  // A listing found the names themselves encrypted (see ArchiveOutcome).
  bool namesEncrypted = false;
};

// Runs one request (element 0 of the argument vector is the operation's label) within the
// limits in the calling thread's helper of the given program, starting one when needed, and
// waits for its reply. Never throws.
ArchiveHelperOutcome runArchiveHelper(const std::string& program, const std::vector<std::string>& arguments,
                                      const ArchiveLimits& limits);

// How a helper ended, in words for the log, when it did not end as the engine ends (killed, over
// a limit, out of memory, not started); empty for an ordinary end.
std::string describeAbnormalEnd(const ArchiveHelperOutcome& outcome, const ArchiveLimits& limits);

// The process id of the calling thread's helper, or -1 when it has none running.
int archiveHelperProcessId();
