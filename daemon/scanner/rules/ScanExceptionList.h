#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "scanner/core/FileScanResult.h"

// Turns the path of a path rule into the paths to except; supplied by whoever loads the list.
using PathExpander = std::function<std::vector<std::wstring>(const std::wstring&)>;

// Whole-text match of an ECMAScript expression (case-sensitive) over the UTF-8 forms of both.
// An expression that does not compile matches nothing and leaves a trace line.
bool regexFullMatch(const std::wstring& text, const std::wstring& expression);

// The scanner's own never-report list: paths and folders, files known by size and digests,
// and detection names by regular expression, each kept once for on-demand and once for
// on-access scans. One mutex guards everything; every test holds it for its whole run.
class ScanExceptionList {
 public:
  ScanExceptionList();
  ~ScanExceptionList();
  ScanExceptionList(const ScanExceptionList&) = delete;
  ScanExceptionList& operator=(const ScanExceptionList&) = delete;

  // MD5 of the compact JSON text of the rule array last loaded (an empty array at first).
  std::string fingerprint();

  // Replaces the whole list with the rules of the document's "Exceptions" array; a document
  // that does not parse or has no such array leaves the list empty.
  void load(const std::string& document, const PathExpander& pathExpander);

  bool isPathExcepted(const std::wstring& path, bool onAccess);
  bool isNameExcepted(const std::wstring& name, bool onAccess);
  // Size, then CRC-32 of the first 8192 bytes, then SHA-1, then SHA-512, stopping at the first
  // miss; the digests computed are stored in the result.
  bool isBufferExcepted(const void* bytes, uint64_t length, bool onAccess, FileScanResult& result);
  bool isFileExcepted(int descriptor, bool onAccess, FileScanResult& result);

  bool hasSize(int64_t size, bool onAccess);
  bool hasCrc(uint32_t crc, bool onAccess);
  bool hasSha1(const std::string& hexDigest, bool onAccess);
  bool hasSha512(const std::string& hexDigest, bool onAccess);

 private:
  struct Sets {
    std::set<std::string> sha1;
    std::set<std::string> sha512;
    std::set<int32_t> crc;
    std::set<int32_t> size;
    std::set<std::wstring> paths;
    std::set<std::wstring> names;
  };
  Sets& sets(bool onAccess) { return onAccess ? onAccess_ : onDemand_; }
  void clearAll();

  pthread_mutex_t mutex_;
  std::string fingerprint_;
  Sets onDemand_;
  Sets onAccess_;
  // Name expressions compiled once at load; null for one that does not compile.
  std::map<std::wstring, std::shared_ptr<const std::regex>> compiled_;
};
