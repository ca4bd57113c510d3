#include "foundation/SystemFacts.h"
#include "foundation/UniqueFd.h"

#include "foundation/FileHelpers.h"
#include "foundation/MountTable.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFile.h"
#include "foundation/VerifiedPath.h"

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string lowerHex(const unsigned char* bytes, unsigned int count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (unsigned int i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

constexpr size_t kDigestPiece = 10 * 1024 * 1024;

// Any failure, including a read error part way through, gives an empty result: a digest of
// the part that happened to be read would name a different file.
std::string descriptorDigestHex(int fd, const EVP_MD* algorithm) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) return {};
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kDigestPiece]);
  if (!buffer) return {};
  off_t offset = 0;
  for (;;) {
    const ssize_t got = pread(fd, buffer.get(), kDigestPiece, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<size_t>(got)) != 1) return {};
    offset += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  return lowerHex(digest, length);
}

// Only a regular file is opened (opening a device can act on it), without blocking (a FIFO
// would hold the caller until some writer came), and never on a FUSE file system a user serves.
std::string fileDigestHex(const std::string& path, const EVP_MD* algorithm) {
  const UniqueFd file(openRegularFollowingLinks(path));
  if (!file.valid()) return {};
  return descriptorDigestHex(file.get(), algorithm);
}

}  // namespace

int32_t parseIntStrict(const std::string& text) {
  if (text.empty()) return 0;
  if (text.find_first_not_of("-0123456789") != std::string::npos) return 0;
  if (text[0] != '-' && text.find('-') != std::string::npos) return 0;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return 0;
  return static_cast<int32_t>(value);
}

std::string newUuidString() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return text;
}

std::wstring getLoginName() {
  const char* name = std::getenv("LOGNAME");
  if (name == nullptr) name = std::getenv("USER");
  if (name == nullptr) return {};
  return fromUtf8(name);
}

std::string trimLeft(const std::string& text) {
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

std::string trimRight(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(0, end);
}

int32_t getUtcBiasMinutes() {
  time_t now = std::time(nullptr);
  struct tm local {};
  struct tm utc {};
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  // The UTC breakdown has no daylight-saving flag, so mktime reads it as standard time.
  time_t localSeconds = std::mktime(&local);
  time_t utcSeconds = std::mktime(&utc);
  double difference = static_cast<double>(localSeconds - utcSeconds);
  return static_cast<int32_t>(-difference / 60.0);
}

std::string getTimeZoneName() {
  tzset();
  return tzname[0] != nullptr ? std::string(tzname[0]) : std::string();
}

bool getFileTimes(const std::string& path, int64_t& accessTime, int64_t& modificationTime) {
  struct stat info {};
  if (!statFollowingLinks(path, info)) return false;
  accessTime = info.st_atime;
  modificationTime = info.st_mtime;
  return true;
}

int32_t netmaskPrefixLength(uint32_t netmaskNetworkOrder) {
  uint32_t mask = ntohl(netmaskNetworkOrder);
  int32_t length = 0;
  while (length < 32 && (mask & (0x80000000u >> length)) != 0) ++length;
  return length;
}

namespace {

StorageType readRemovableFlag(const std::string& flagPath) {
  UniqueFile file(std::fopen(flagPath.c_str(), "r"));
  if (!file) return kStorageUnknown;
  char line[8] = {};
  if (std::fgets(line, sizeof line, file.get()) == nullptr) return kStorageUnknown;
  return line[0] == '1' ? kStorageRemovable : kStorageFixed;
}

// Every process event asks this of its executable and its parent's: the device's flag is read
// once per mount table. A mounted file system stays on its device, and any mount or unmount
// gives a new table, which starts the answers afresh.
// Never destroyed: a monitor's thread may still ask while the process's statics go away at exit.
struct StorageAnswers {
  std::mutex mutex;
  std::weak_ptr<const MountTable> answeredFor;
  std::map<std::string, StorageType> answers;
};

StorageType blockDeviceStorageType(const std::shared_ptr<const MountTable>& table, const std::string& flagPath) {
  static StorageAnswers* const cache = new StorageAnswers;
  std::mutex& mutex = cache->mutex;
  std::weak_ptr<const MountTable>& answeredFor = cache->answeredFor;
  std::map<std::string, StorageType>& answers = cache->answers;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (answeredFor.lock() != table) {
      answeredFor = table;
      answers.clear();
    }
    const auto found = answers.find(flagPath);
    if (found != answers.end()) return found->second;
  }
  const StorageType kind = readRemovableFlag(flagPath);
  std::lock_guard<std::mutex> lock(mutex);
  // A table replaced meanwhile keeps its own answers.
  if (answeredFor.lock() == table && answers.size() < 256) answers.emplace(flagPath, kind);
  return kind;
}

}  // namespace

StorageType getPathStorageType(const std::string& path) {
  if (!pathReachable(path)) return kStorageUnknown;
  return storageTypeOfMountedPath(path);
}

StorageType storageTypeOfMountedPath(const std::string& path) {
  const std::shared_ptr<const MountTable> table = currentMountTable();
  if (!table) return kStorageUnknown;

  static const MountEntry* const none = new MountEntry;
  const MountEntry* best = none;
  for (const MountEntry& entry : table->entries) {
    if (!startsWith(path, entry.directory, false) || entry.directory.size() < best->directory.size()) continue;
    best = &entry;
  }
  const std::string& device = best->device;
  const std::string& type = best->type;
  if (device.empty() || type.empty()) return kStorageUnknown;
  if (device.find("/dev/ram") != std::string::npos || device.find("/dev/zram") != std::string::npos)
    return kStorageRamDisk;
  if (device.find("/dev/sr") != std::string::npos) return kStorageOptical;
  if (type == "nfs" || type == "cifs" || type == "smbfs" || type == "sshfs") return kStorageNetwork;

  // The device text comes from the mount table, which an unprivileged user can fill through
  // a FUSE mount: keep only its leading letters, so it names nothing outside /sys/block.
  size_t slash = device.rfind('/');
  std::string name = slash == std::string::npos ? device : device.substr(slash + 1);
  size_t letters = 0;
  while (letters < name.size() && std::isalpha(static_cast<unsigned char>(name[letters]))) ++letters;
  name.resize(letters);

  return blockDeviceStorageType(table, systemPath("/sys/block/" + name + "/removable"));
}

uint64_t getTotalSpace(const std::string& path) {
  const UniqueFd reached(openPathFollowingLinks(path, nullptr));
  return reached.valid() ? getTotalSpaceFd(reached.get()) : 0;
}

uint64_t getTotalSpaceFd(int fd) {
  struct statvfs info {};
  if (fstatvfs(fd, &info) != 0) return 0;
  return static_cast<uint64_t>(info.f_frsize) * static_cast<uint64_t>(info.f_blocks);
}

bool hasBattery() {
  for (int n = 0; n <= 9; ++n) {
    char path[64];
    std::snprintf(path, sizeof path, "/sys/class/power_supply/BAT%d/present", n);
    if (isRegularFile(systemPath(path))) return true;
  }
  return false;
}

std::string getMacForIp(const std::string& ipAddress) {
  std::string text;
  if (!readSystemFile("/proc/net/arp", text)) return {};
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, hardwareType, flags, hardwareAddress;
    fields >> address >> hardwareType >> flags >> hardwareAddress;
    if (address == ipAddress) return hardwareAddress;
  }
  return {};
}

namespace {

std::string identityText(const struct stat& info, const struct statfs& fileSystem) {
  int32_t firstWord = 0;
  static_assert(sizeof fileSystem.f_fsid >= sizeof firstWord);
  std::memcpy(&firstWord, &fileSystem.f_fsid, sizeof firstWord);
  return std::to_string(static_cast<unsigned long long>(info.st_ino)) +
         std::to_string(static_cast<uint64_t>(static_cast<int64_t>(firstWord)));
}

}  // namespace

bool getFileIdentity(const std::string& path, std::string& identity) {
  const UniqueFd reached(openPathFollowingLinks(path, nullptr));
  return reached.valid() && getFileIdentityFd(reached.get(), identity);
}

bool getFileIdentityFd(int fd, std::string& identity) {
  struct stat info {};
  struct statfs fileSystem {};
  if (fstat(fd, &info) != 0 || fstatfs(fd, &fileSystem) != 0) return false;
  identity = identityText(info, fileSystem);
  return true;
}

std::string extractPathFromCommandLine(const std::string& commandLine) {
  // The leftmost greedy match of  /(?:N+/)*N+(?:\.\w+)?  with N = [a-zA-Z0-9._-], written as a
  // scan: the trailing group can never add anything (N+ already took every '.' and word
  // character), and a scan needs no backtracking stack on long, user-written cron lines.
  auto isNameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  const size_t size = commandLine.size();
  for (size_t start = 0; start + 1 < size; ++start) {
    if (commandLine[start] != '/' || !isNameChar(commandLine[start + 1])) continue;
    size_t end = start + 1;
    for (;;) {
      while (end < size && isNameChar(commandLine[end])) ++end;
      if (end + 1 < size && commandLine[end] == '/' && isNameChar(commandLine[end + 1]))
        ++end;
      else
        break;
    }
    return commandLine.substr(start, end - start);
  }
  return {};
}

std::string md5FileHex(const std::string& path) { return fileDigestHex(path, EVP_md5()); }

std::string sha1FileHex(const std::string& path) { return fileDigestHex(path, EVP_sha1()); }

std::string sha256FileHex(const std::string& path) { return fileDigestHex(path, EVP_sha256()); }

std::string sha512FileHex(const std::string& path) { return fileDigestHex(path, EVP_sha512()); }

std::string sha256DescriptorHex(int fd) { return descriptorDigestHex(fd, EVP_sha256()); }

bool sha256TextHex(const std::string& bytes, std::string* output) {
  if (output == nullptr) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return false;
  *output = lowerHex(digest, length);
  return true;
}

std::string jsonToText(const nlohmann::json& value, bool indent) {
  return value.dump(indent ? 4 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}
