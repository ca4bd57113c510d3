// Finding the two devices' nodes: by the misc-device list when the device is listed there, else
// by the number the module publishes in its configuration tree.
#include "protection/InterceptorDeviceClient.h"
#include "protection/InterceptorDeviceIo.h"

#include <sys/sysmacros.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

using namespace interceptor_device;

namespace {

// Misc devices are character devices of this major number.
constexpr unsigned kMiscMajor = 10;
// Nodes are made without permission bits: root alone opens them.
constexpr mode_t kNodeMode = S_IFCHR;
constexpr std::size_t kTextFileLimit = 1u << 20;

// The text the misc-device list and the tree elements hold, read as scanf would read it with
// the formats "%u %255s\n" and "%u,%u\n": whitespace before a number or a word is skipped, a
// mismatch ends the reading.
class ScanfText {
 public:
  explicit ScanfText(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool number(unsigned& out) {
    skipSpace();
    std::size_t end = at_;
    unsigned long long value = 0;
    while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end]))) {
      value = value * 10 + static_cast<unsigned>(text_[end] - '0');
      if (value > 0xFFFFFFFFull) return false;
      ++end;
    }
    if (end == at_) return false;
    out = static_cast<unsigned>(value);
    at_ = end;
    return true;
  }
  bool word(std::string_view& out, std::size_t widthLimit) {
    skipSpace();
    std::size_t end = at_;
    while (end < text_.size() && end - at_ < widthLimit && !std::isspace(static_cast<unsigned char>(text_[end]))) ++end;
    if (end == at_) return false;
    out = text_.substr(at_, end - at_);
    at_ = end;
    return true;
  }
  bool literal(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

char* heapCopy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

bool findMiscMinor(const InterceptorDeviceCalls& calls, std::string_view name, unsigned& listedMinor) {
  std::string list;
  if (!readSmallFile(calls, calls.miscDevices, list, kTextFileLimit)) return false;
  ScanfText text(list);
  for (;;) {
    unsigned number = 0;
    std::string_view entry;
    if (!text.number(number) || !text.word(entry, 255)) return false;
    text.skipSpace();
    if (entry == name) {
      listedMinor = number;
      return true;
    }
  }
}

// The listed device: keep a node that is right, replace one that is not. Two attempts, because
// workers starting together race on the same node and a loser finds the winner's node; for the
// same reason a wrong node that another worker removed first is as good as removed.
char* nodeOfListedDevice(const InterceptorDeviceCalls& calls, const std::string& node, unsigned listedMinor) {
  const dev_t wanted = makedev(kMiscMajor, listedMinor);
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st;
    if (calls.stat(calls.context, node.c_str(), &st) == 0) {
      if (S_ISCHR(st.st_mode) && st.st_rdev == wanted) return heapCopy(node);
      if (calls.unlink(calls.context, node.c_str()) != 0 && errno != ENOENT) return nullptr;
    }
    if (calls.mknod(calls.context, node.c_str(), kNodeMode, wanted) == 0) return heapCopy(node);
  }
  return nullptr;
}

const std::string* configurationTreeRoot(const InterceptorDeviceCalls& calls) {
  if (const std::string* root = cachedConfigurationTreeRoot()) return root;
  for (const std::string* candidate : {&calls.securityTreeRoot, &calls.procTreeRoot}) {
    struct stat st;
    if (calls.stat(calls.context, candidate->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      cacheConfigurationTreeRoot(candidate);
      return candidate;
    }
  }
  return nullptr;
}

// The device's number as the module publishes it ("major,minor"). An existing node is neither
// checked nor replaced on this path: making it fails and so does the lookup.
char* nodeFromConfigurationTree(const InterceptorDeviceCalls& calls, const std::string& node, const char* elementPath) {
  const std::string* root = configurationTreeRoot(calls);
  if (!root) return nullptr;
  std::string element;
  if (!readSmallFile(calls, *root + elementPath, element, kTextFileLimit)) return nullptr;
  ScanfText text(element);
  unsigned treeMajor = 0;
  unsigned treeMinor = 0;
  if (!text.number(treeMajor) || !text.literal(',') || !text.number(treeMinor)) return nullptr;
  if (calls.mknod(calls.context, node.c_str(), kNodeMode, makedev(treeMajor, treeMinor)) != 0) return nullptr;
  return heapCopy(node);
}

}  // namespace

char* findInterceptorDevice(const char* name, const char* elementPath) {
  if (!name || !elementPath) return nullptr;
  const InterceptorDeviceCalls& calls = interceptorDeviceCalls();
  const std::string node = calls.nodeDirectory + name;
  unsigned listedMinor = 0;
  if (findMiscMinor(calls, name, listedMinor)) return nodeOfListedDevice(calls, node, listedMinor);
  return nodeFromConfigurationTree(calls, node, elementPath);
}

char* vettingClientDevicePath() { return findInterceptorDevice("tirn-vc", "/fi/DDVC/device"); }

char* processExclusionDevicePath() { return findInterceptorDevice("tirn-pe", "/fi/DDPE/device"); }
