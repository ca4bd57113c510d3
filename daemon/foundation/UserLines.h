// Lines a user can make the daemon write once for every file they make it act on: a detection
// on open, a quarantine copy, an archive left unpacked. One user writing detected files as fast
// as the disk takes them must not fill the log, so each kind of line is written at most once a
// second per user (the first one at once, in full), and the next one written says how many of
// that kind were held back in between. What each line stands for is kept elsewhere in full
// (the reports, the scan's own results); the log keeps its proportions.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "foundation/LogThrottle.h"

// The user a line is charged to when none is known.
constexpr int32_t kUnknownUser = -1;

// Writes "<time> | <level> | <text>" when the line of this kind is due for the user, with the
// count held back before the trailing newlines of the text. level is "INFO " or "ERROR".
void logUserLine(int32_t uid, const char* kind, const char* level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The owner of a running process (the owner of its /proc directory); kUnknownUser once it is
// gone.
int32_t uidOfProcess(pid_t pid);

// The throttle every such line goes through; tests set its interval.
LogThrottle& userLineThrottle();
