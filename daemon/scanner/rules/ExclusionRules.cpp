/*
 * Decides whether a detection is exempt from its final action. Loading parses the settings
 * document and sorts its rules into two lists, one for the on-access guard and one for scans;
 * matches picks the list by the item's source and stops at the first rule that applies. One mutex
 * guards the lists and the digest source. It stays held while rules are tested, so a digest source
 * must not call back into methods that lock it.
 */
#include "scanner/rules/ExclusionRules.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "foundation/FileHelpers.h"
#include "foundation/JsonMembers.h"
#include "foundation/MutexLocker.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "settings/SettingsDatabase.h"

namespace {

constexpr int32_t kApplyScans = 1;
constexpr int32_t kApplyOnAccess = 2;
constexpr int32_t kApplyBoth = 3;
constexpr int32_t kSourceOnAccess = 2;

// No file rule matches without both digests, so the second is not read when the first failed.
void digestsFromFile(const std::wstring& path, std::string& sha1, std::string& sha512) {
  const std::string narrow = toUtf8(path);
  sha1 = sha1FileHex(narrow);
  sha512 = sha1.empty() ? std::string() : sha512FileHex(narrow);
}

}  // namespace

ExclusionRules& ExclusionRules::instance() {
  static ExclusionRules rules;
  return rules;
}

ExclusionRules::ExclusionRules() : digests_(digestsFromFile) {}

ExclusionRules::~ExclusionRules() { pthread_mutex_destroy(&mutex_); }

void ExclusionRules::load() { loadFromText(SettingsDatabase::instance()->getString("Exclude.Rules", std::string())); }

void ExclusionRules::loadFromText(const std::string& text) {
  // With exceptions turned off, broken text gives a discarded value that is no object. The array
  // then stays empty and both lists end up empty, just as for a document without "Exceptions".
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  nlohmann::json exceptions = nlohmann::json::array();
  if (document.is_object()) {
    const auto it = document.find("Exceptions");
    if (it != document.end() && it->is_array()) exceptions = *it;
  }
  // Parsing is done before the lock is taken, so detections wait only while the lists are rebuilt,
  // and they never see one list new and the other old.
  MutexLocker lock(&mutex_);
  onAccessRules_.clear();
  scanRules_.clear();
  for (const nlohmann::json& entry : exceptions) {
    // Both branches give a temporary, which the reference keeps alive for the whole pass.
    const nlohmann::json& e = entry.is_object() ? entry : nlohmann::json::object();
    ExclusionRule rule;
    rule.data = stringMember(e, "data");
    rule.name = stringMember(e, "name");
    rule.desc = stringMember(e, "desc");
    rule.type = static_cast<int32_t>(int64Member(e, "type"));
    if (rule.type == kExclusionFile) {
      rule.fileSize = static_cast<uint32_t>(int64Member(e, "fileSize"));
      rule.crc32 = static_cast<int32_t>(int64Member(e, "crc32"));
      rule.hash = stringMember(e, "hash");
      rule.sha512 = stringMember(e, "sha512");
    }
    switch (int64Member(e, "apply")) {
      case kApplyScans:
        scanRules_.push_back(rule);
        break;
      case kApplyOnAccess:
        onAccessRules_.push_back(rule);
        break;
      case kApplyBoth:
        onAccessRules_.push_back(rule);
        scanRules_.push_back(rule);
        break;
      // A rule with any other "apply" value goes into neither list and so has no effect.
      default:
        break;
    }
  }
}

bool ExclusionRules::matches(const ExclusionSubject& item) {
  MutexLocker lock(&mutex_);
  const bool onAccess = item.source == kSourceOnAccess;
  for (const ExclusionRule& rule : onAccess ? onAccessRules_ : scanRules_) {
    if (matchesRule(rule, item, onAccess)) return true;
  }
  return false;
}

bool ExclusionRules::matchesRule(const ExclusionRule& rule, const ExclusionSubject& item, bool onAccess) {
  switch (rule.type) {
    case kExclusionFile:
      return matchesFile(rule, item);
    case kExclusionPathPrefix:
      return startsWithWide(item.path, fromUtf8(rule.data), false);
    case kExclusionDetectionName:
      return matchesPattern(rule, item.detectionName);
    case kExclusionProcess:
      // The executable must be equal as a whole, and only for on-access items; in the scan list
      // such a rule never matches.
      return onAccess && rule.data == item.processExecutable;
    default:
      return false;
  }
}

// Takes no lock, because matches calls it with the mutex held and locking that mutex twice on one
// thread would block. Size, SHA-1 and SHA-512 must all agree.
bool ExclusionRules::matchesFile(const ExclusionRule& rule, const ExclusionSubject& item) {
  std::string sha1;
  std::string sha512;
  // Calling an empty function object would throw; without a source both texts stay empty and the
  // rule does not match.
  if (digests_) digests_(item.path, sha1, sha512);
  // A file whose digests cannot be had matches no file rule, not even one with empty digests.
  if (sha1.empty() || sha512.empty()) return false;
  int64_t size = getFileSize(toUtf8(item.path));
  if (size < 0) size = 0;
  return static_cast<uint64_t>(size) == rule.fileSize && rule.hash == sha1 && rule.sha512 == sha512;
}

bool ExclusionRules::matchesPattern(const ExclusionRule& rule, const std::wstring& name) {
  // Without a wildcard the name is compared directly, so a dot or bracket in it has no special
  // meaning.
  if (rule.data.find_first_of("*?") == std::string::npos) return fromUtf8(rule.data) == name;
  // Builds a regular expression from the wildcards: "Troj.?*" becomes "Troj\...*", where the
  // escaped dot stands for itself, the next for one character and ".*" for the rest.
  std::string expression;
  for (const char c : rule.data) {
    if (c == '*')
      expression += ".*";
    else if (c == '?')
      expression += '.';
    else if (c == '.')
      expression += "\\.";
    else
      expression += c;
  }
  try {
    // regex_match has to cover the whole name: "Troj*" matches "Trojan.A" but not "X.Trojan".
    return std::regex_match(toUtf8(name), std::regex(expression, std::regex::ECMAScript));
  } catch (const std::regex_error&) {
    // A pattern that is no valid expression after the translation matches nothing.
    return false;
  }
}

void ExclusionRules::setDigestSource(DigestSource source) {
  MutexLocker lock(&mutex_);
  digests_ = std::move(source);
}

std::vector<ExclusionRule> ExclusionRules::onAccessRules() {
  MutexLocker lock(&mutex_);
  // The copy is made before the locker's destructor releases the mutex, so the caller can walk it
  // without a lock.
  return onAccessRules_;
}

std::vector<ExclusionRule> ExclusionRules::scanRules() {
  MutexLocker lock(&mutex_);
  return scanRules_;
}
