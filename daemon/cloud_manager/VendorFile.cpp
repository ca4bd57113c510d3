/*
 * Reads the vendor's JSON file and hands out its settings. readVendorFile copies the path under
 * the lock, reads the file through one checked descriptor, then keeps the members that have the
 * expected type. The two built-in getters each do a fresh read and take one member from it.
 * Nothing is cached, and the path is the only shared state.
 */
#include "cloud_manager/VendorFile.h"

#include "foundation/Log.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef VEXO_VENDOR_FILE_PATH
#define VEXO_VENDOR_FILE_PATH "/opt/quorvex/keys/cloud-vendor.json"
#endif

namespace {

constexpr off_t kMostVendorFileBytes = 64 * 1024;

std::mutex pathLock;
// Returns a reference to the shared text, so callers hold pathLock for as long as they use it.
std::string& pathSlot() {
  static std::string path = VEXO_VENDOR_FILE_PATH;
  return path;
}

// The whole file through one descriptor, checked on that descriptor: a link or a file others
// may write could hand the daemon another trust anchor.
std::optional<std::string> readRootOnlyFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO; the regular file test below
  // then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    debugTrace("CM:: no vendor file %s: %s", path.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  struct stat status {};
  std::optional<std::string> text;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    debugTrace("CM:: vendor file %s is not a regular file", path.c_str());
  } else if ((status.st_uid != 0 && status.st_uid != ::geteuid()) || (status.st_mode & 077) != 0) {
    debugTrace("CM:: vendor file %s is open to other users; ignored", path.c_str());
  } else if (status.st_size > kMostVendorFileBytes) {
    debugTrace("CM:: vendor file %s is too large; ignored", path.c_str());
  } else {
    // The size from fstat fixes how much is read. A file that shrinks meanwhile ends the loop
    // early and yields nothing rather than half a document, and one that grows is cut at the old
    // size. For the mode test above, 0600 passes and 0640 does not.
    std::string bytes(static_cast<size_t>(status.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == bytes.size()) text = std::move(bytes);
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string vendorFilePath() {
  std::lock_guard<std::mutex> guard(pathLock);
  return pathSlot();
}

// The tests reach this through their own declaration (tests/cloud_manager/support/CloudManagerTestHooks.h).
void setVendorFilePathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> guard(pathLock);
  pathSlot() = path;
}

std::optional<VendorFile> readVendorFile() {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(pathLock);
    // A copy, so that the file is read without holding the lock.
    path = pathSlot();
  }
  const std::optional<std::string> text = readRootOnlyFile(path);
  if (!text) return std::nullopt;
  // With exceptions turned off, broken text gives a discarded value, which fails the object test
  // below like any other wrong type.
  const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
  if (!document.is_object()) {
    debugTrace("CM:: vendor file %s is not a JSON object", path.c_str());
    return std::nullopt;
  }
  VendorFile vendor;
  const auto urls = document.find("baseUrls");
  if (urls != document.end() && urls->is_array())
    for (const nlohmann::json& url : *urls)
      if (url.is_string() && url.get_ref<const std::string&>().rfind("https://", 0) == 0)
        vendor.baseUrls.push_back(url.get<std::string>());
  const auto ca = document.find("caCertificate");
  if (ca != document.end() && ca->is_string()) vendor.caCertificate = ca->get<std::string>();
  const auto token = document.find("uploadToken");
  if (token != document.end() && token->is_string()) vendor.uploadToken = token->get<std::string>();
  if (vendor.baseUrls.empty()) {
    debugTrace("CM:: vendor file %s names no https base URL", path.c_str());
    return std::nullopt;
  }
  return vendor;
}

std::vector<std::string> builtInCloudBaseUrls() {
  std::optional<VendorFile> vendor = readVendorFile();
  // The optional is not const, so the list is moved out of it instead of copied.
  return vendor ? std::move(vendor->baseUrls) : std::vector<std::string>{};
}

std::string builtInCaCertificate() {
  std::optional<VendorFile> vendor = readVendorFile();
  return vendor ? std::move(vendor->caCertificate) : std::string{};
}
