// A process's command line as the daemon keeps it. Any user can start processes with arguments
// as long as the kernel allows (megabytes), and every copy of a command line (the process list,
// the GUID table, each event, each stored row, the listings) would carry all of it: one user's
// few hundred such processes grew the worker by a gigabyte and the stores by hundreds of
// megabytes. Only the first kCommandLineKeep bytes are read and kept; a longer one is marked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest command line kept whole.
constexpr size_t kCommandLineKeep = 4096;
// What stands after the kept bytes of a longer one.
inline constexpr std::string_view kCommandLineCutMark = "\u2026(cut)";
// Bytes of a cmdline file worth reading: the kept bytes, the NUL that may end them, and one
// more to tell that there is more.
constexpr size_t kCommandLineReadBytes = kCommandLineKeep + 2;

// The text itself when it has at most kCommandLineKeep bytes; else its first kCommandLineKeep
// bytes (never a split UTF-8 character) followed by kCommandLineCutMark.
std::string cutCommandLine(std::string text);
