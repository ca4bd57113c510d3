#pragma once

// The two package databases as lists of records: the dpkg status file, read as a stream, and
// the lines that "rpm -qa --info" prints. Both are pure readers, so tests and the fuzz target
// drive them with any bytes.

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

// One installed package; every text is taken byte for byte from the database.
struct PackageRecord {
  std::string name;
  std::string version;
  std::string description;  // dpkg: the synopsis; rpm: every line, joined with blanks
  std::string architecture;
  std::string size;                       // rpm only: "<bytes> Bytes"
  std::vector<std::string> dependencies;  // dpkg only: the "Depends:" items
  std::vector<std::string> configFiles;   // dpkg only: the "Conffiles:" lines
  std::string maintainer;                 // dpkg only
};

using PackageManagerKind = int32_t;
constexpr PackageManagerKind kPackageManagerDpkg = 0;
constexpr PackageManagerKind kPackageManagerRpm = 1;
constexpr PackageManagerKind kPackageManagerNone = 2;

using PackageSink = std::function<void(PackageRecord&& record)>;

// Hands each paragraph of a dpkg status file to `completed`, in file order. A paragraph whose
// "Status:" says the package is gone ("not-installed") or only left its configuration behind
// ("config-files") is not handed over: those packages are not installed.
void readDpkgStatus(std::istream& input, const PackageSink& completed);

// Hands each package of the "rpm -qa --info" output to `completed`, in output order. A package
// is complete at the end of its description; one without a description is never handed over.
void readRpmInfo(const std::vector<std::string>& lines, const PackageSink& completed);

// The items of a comma-separated field value: each comma and the one character after it (the
// blank of ", ") separate two items; alternatives and version constraints stay in their item.
std::vector<std::string> splitPackageItems(const std::string& text);
