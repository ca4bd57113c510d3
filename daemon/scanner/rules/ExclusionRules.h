#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One rule of the "Exclude.Rules" document.
struct ExclusionRule {
  std::string name;
  std::string desc;
  int32_t type = 0;  // 0 file, 1 path prefix, 2 detection name, 3 process executable
  std::string data;
  uint32_t fileSize = 0;
  std::string sha512;
  std::string hash;  // SHA-1
  int32_t crc32 = 0;
};

constexpr int32_t kExclusionFile = 0;
constexpr int32_t kExclusionPathPrefix = 1;
constexpr int32_t kExclusionDetectionName = 2;
constexpr int32_t kExclusionProcess = 3;

// What a detection brings to the test; the final action fills it from its clean-job item.
struct ExclusionSubject {
  int32_t source = 0;  // 2 on-access guard; 0 control socket, 1 scan task
  std::wstring path;   // the detected file
  std::wstring detectionName;
  std::string processExecutable;  // of the accessing process
};

// Exclusion rules exempt detections from their final action. They are read from the settings
// key "Exclude.Rules" at start-up and after each applied policy; every detection asks matches.
class ExclusionRules {
 public:
  // SHA-1 and SHA-512 of a file as lower-case hex texts (empty when it cannot be read). The
  // file hash cache installs its own; until then the digests are computed from the file.
  using DigestSource = std::function<void(const std::wstring& path, std::string& sha1, std::string& sha512)>;

  static ExclusionRules& instance();

  ExclusionRules();
  ~ExclusionRules();
  ExclusionRules(const ExclusionRules&) = delete;
  ExclusionRules& operator=(const ExclusionRules&) = delete;

  // Replaces both lists from "Exclude.Rules".
  void load();
  // Replaces both lists from a document text; load() reads the text from the settings.
  void loadFromText(const std::string& text);

  bool matches(const ExclusionSubject& item);
  bool matchesFile(const ExclusionRule& rule, const ExclusionSubject& item);
  static bool matchesPattern(const ExclusionRule& rule, const std::wstring& name);

  void setDigestSource(DigestSource source);

  // Copies of the lists, for inspection.
  std::vector<ExclusionRule> onAccessRules();
  std::vector<ExclusionRule> scanRules();

 private:
  bool matchesRule(const ExclusionRule& rule, const ExclusionSubject& item, bool onAccess);

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  std::vector<ExclusionRule> onAccessRules_;
  std::vector<ExclusionRule> scanRules_;
  DigestSource digests_;
};
