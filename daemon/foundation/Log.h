#pragma once

#include <cstdint>

// Log lines are written where the event happens, with one print to standard error:
//   fprintf(stderr, "%s | INFO  | Daemon ready.\n", logTimestamp());
//   fprintf(stderr, "%s | ERROR | accept error, recovering and continuing...\n", logTimestamp());
// The level word is "INFO " (padded to five columns) or "ERROR"; there is no other level.

// Current local time as "%Y-%m-%d %H:%M:%S". The text lives in a static 64-byte buffer that
// the next call overwrites, so a line may carry the time formatted by a concurrent caller.
const char* logTimestamp();

// True while trace output is off. The trace document ("debugConfigJson" in the data directory)
// is read on the first call and afterwards only by a call that comes more than 300 seconds
// after the call before it. Trace is on only when its "EnabledOutputDebugString" member is the
// JSON boolean true.
bool traceDisabled();

// One trace line on standard error: the process id as "%12d ", the message (at most 4077
// characters, the rest is cut) and a newline that is always added. Nothing is formatted while
// the trace is off.
void debugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The wide twin of debugTrace: the line is built from wide characters and written to the same
// byte stream, converted to the multibyte text of the process locale.
void debugTraceWide(const wchar_t* format, ...);

// Appends the formatted text (at most 4090 bytes, no newline added) to "/ccLog.<time>.txt",
// named after the time of the first successful open. Returns the byte count written, or -1
// when the file cannot be opened (the next call tries again under a new name).
int appendCcLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
