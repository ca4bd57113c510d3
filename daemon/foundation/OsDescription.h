#pragma once

#include <map>
#include <string>

// Key/value pairs of a file of the os-release kind: the key runs to the next separator (line
// ends included), the value to the next line end; the last occurrence of a key wins; nothing
// is trimmed or unquoted. Empty when the file cannot be opened.
std::map<std::string, std::string> readKeyValueFile(const std::string& path, char separator);

// The "VERSION" value of /etc/os-release without its quotes; empty when the file or key is missing.
std::string getOsVersion();

// Distribution name, " (kernel <release>)" and " (<C library name and version>)", from
// hostnamectl, /etc/redhat-release, /etc/lsb-release, /etc/os-release, uname and ldd; never
// empty ("Linux (N/A)" stands in for the name).
std::string getOsDescription();
std::wstring getOsDescriptionWide();
