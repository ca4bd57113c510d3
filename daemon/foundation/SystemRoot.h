#pragma once

#include <string>
#include <string_view>

// The helpers that read /proc, /sys, /etc and the fixed program paths go through
// systemPath(), so that a test can point them at a directory of captured files.
// The prefix is empty in the daemon, which makes every path the real one.

// Sets the prefix put in front of every absolute system path ("" for the real machine).
void setSystemRoot(std::string prefix);

// The prefix currently in force.
std::string systemRoot();

// The absolute system path (for example "/proc/mounts") under the current prefix.
std::string systemPath(std::string_view absolutePath);

// Reads at most `limit` bytes of the system file under the current prefix into `text`.
// False when the file cannot be opened.
bool readSystemFile(std::string_view absolutePath, std::string& text, size_t limit = 1u << 20);
