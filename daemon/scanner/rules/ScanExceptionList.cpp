/*
 * Decides whether a path, a detection name or a file's content is excepted from reporting. load()
 * sorts the rules of a JSON document into one group of sets for on-demand and one for on-access
 * scans and compiles the name expressions; the tests look only in the group their onAccess flag
 * picks. Content tests go from cheap to costly and leave their digests in the caller's result.
 * They don't hold the mutex themselves, since it is not recursive and each lookup they call locks
 * it.
 */
#include "scanner/rules/ScanExceptionList.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "foundation/JsonMembers.h"
#include "foundation/Log.h"
#include "foundation/Md5Digest.h"
#include "foundation/MutexLocker.h"
#include "foundation/Sha1Digest.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"

namespace {

constexpr uint64_t kCrcLength = 8192;
// Detection names this long or longer are never excepted: they don't fit the name test's room,
// and the expression engine's cost grows with the text.
constexpr size_t kMaxExceptedNameLength = 1024;

// Returns the 16 raw digest bytes, not hex text.
std::string md5Of(const std::string& text) {
  uint8_t digest[16];
  md5Digest(digest, text.data(), static_cast<int32_t>(text.size()));
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Object keys come out sorted and without whitespace, so reformatting a document keeps its
// fingerprint, while reordering its rules changes it. Invalid UTF-8 is replaced instead of making
// dump() throw.
std::string compactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<const std::regex> compileExpression(const std::wstring& expression) {
  try {
    return std::make_shared<const std::regex>(toUtf8(expression), std::regex::ECMAScript);
  } catch (const std::exception& error) {
    debugTrace("Scan exception expression %s does not compile (%s); it matches nothing\n", toUtf8(expression).c_str(),
               error.what());
    return nullptr;
  }
}

// The whole text has to match: "Eicar" does not cover "Eicar-Test", "Eicar.*" does. Matching can
// throw too, when an expression grows too complex, and that counts as no match.
bool fullMatch(const std::string& text, const std::regex& expression) {
  try {
    return std::regex_match(text, expression);
  } catch (const std::exception&) {
    return false;
  }
}

std::string hexOf(const uint8_t* digest, int length) { return toHexString(digest, length); }

bool sha512Of(const void* data, size_t length, uint8_t out[64]) {
  unsigned int written = 0;
  return EVP_Digest(data, length, out, &written, EVP_sha512(), nullptr) == 1 && written == 64;
}

// Retries only a read interrupted by a signal. A short count is handed back as it is, so the
// caller has to compare it with the length it asked for.
ssize_t preadSome(int descriptor, void* buffer, size_t length, off_t offset) {
  for (;;) {
    const ssize_t n = ::pread(descriptor, buffer, length, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

bool regexFullMatch(const std::wstring& text, const std::wstring& expression) {
  const std::shared_ptr<const std::regex> compiled = compileExpression(expression);
  return compiled && fullMatch(toUtf8(text), *compiled);
}

ScanExceptionList::ScanExceptionList() : fingerprint_(md5Of(compactJson(nlohmann::json::array()))) {
  pthread_mutex_init(&mutex_, nullptr);
}

ScanExceptionList::~ScanExceptionList() { pthread_mutex_destroy(&mutex_); }

std::string ScanExceptionList::fingerprint() {
  MutexLocker lock(&mutex_);
  return fingerprint_;
}

// Expects the caller to hold the mutex. The fingerprint stays, so load() has to set it on each of
// its ways out.
void ScanExceptionList::clearAll() {
  onDemand_ = Sets();
  onAccess_ = Sets();
  compiled_.clear();
}

void ScanExceptionList::load(const std::string& document, const PathExpander& pathExpander) {
  MutexLocker lock(&mutex_);
  clearAll();
  // With exceptions switched off, a malformed text gives a discarded value, which is not an object
  // and so ends up as the empty list.
  const nlohmann::json parsed = nlohmann::json::parse(document, nullptr, false);
  const nlohmann::json* rules = nullptr;
  if (parsed.is_object()) {
    const auto found = parsed.find("Exceptions");
    if (found != parsed.end() && found->is_array()) rules = &*found;
  }
  if (!rules) {
    fingerprint_ = md5Of(compactJson(nlohmann::json::array()));
    return;
  }
  fingerprint_ = md5Of(compactJson(*rules));

  for (const nlohmann::json& rule : *rules) {
    // A bit mask: 1 is on-demand, 2 is on-access, so 3 puts the rule in both groups and 0 in
    // neither.
    const int64_t apply = int64Member(rule, "apply");
    std::vector<Sets*> targets;
    if (apply & 2) targets.push_back(&onAccess_);
    if (apply & 1) targets.push_back(&onDemand_);
    switch (int64Member(rule, "type")) {
      case 0: {
        const std::string sha1 = stringMember(rule, "hash");
        const std::string sha512 = stringMember(rule, "sha512");
        // Sizes and CRCs are kept as signed 32-bit values; the lookups convert theirs the same
        // way, so 3000000000 is stored and sought as -1294967296.
        const auto size = static_cast<int32_t>(int64Member(rule, "fileSize"));
        const auto crc = static_cast<int32_t>(int64Member(rule, "crc32"));
        for (Sets* target : targets) {
          target->sha1.insert(sha1);
          target->sha512.insert(sha512);
          target->size.insert(size);
          target->crc.insert(crc);
        }
        break;
      }
      case 1: {
        // Calling an empty expander would throw. The expander runs with the mutex held, so it must
        // not call back into this list.
        if (targets.empty() || !pathExpander) break;
        for (const std::wstring& path : pathExpander(fromUtf8(stringMember(rule, "data")))) {
          for (Sets* target : targets) target->paths.insert(path);
        }
        break;
      }
      case 2: {
        const std::wstring expression = fromUtf8(stringMember(rule, "data"));
        for (Sets* target : targets) target->names.insert(expression);
        // Both groups share one compiled expression. A failed one is stored as null, so a
        // duplicate rule neither compiles nor traces it again.
        if (!targets.empty() && !compiled_.count(expression)) {
          compiled_[expression] = compileExpression(expression);
        }
        break;
      }
      default:
        break;
    }
  }
}

bool ScanExceptionList::isPathExcepted(const std::wstring& path, bool onAccess) {
  MutexLocker lock(&mutex_);
  const std::set<std::wstring>& paths = sets(onAccess).paths;
  if (paths.empty()) return false;
  if (paths.count(path)) return true;
  // Tries each leading folder with its slash: for "/opt/app/run" these are "/", "/opt/" and
  // "/opt/app/". A folder rule therefore covers its contents only when its stored path ends in a
  // slash; "/opt/app" matches just that exact path.
  for (size_t slash = path.find(L'/'); slash != std::wstring::npos; slash = path.find(L'/', slash + 1)) {
    if (paths.count(path.substr(0, slash + 1))) return true;
  }
  return false;
}

bool ScanExceptionList::isNameExcepted(const std::wstring& name, bool onAccess) {
  MutexLocker lock(&mutex_);
  const std::set<std::wstring>& names = sets(onAccess).names;
  if (names.empty() || name.size() >= kMaxExceptedNameLength) return false;

  // A name ending in ".<digits>" is also tried without that ending.
  std::wstring cut = name;
  // "Trojan.Gen.12" is also tried as "Trojan.Gen", so one expression covers numbered variants. A
  // dot at the very start is left alone, as cutting there would leave an empty name.
  const size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos && dot > 0) {
    bool digits = true;
    for (size_t i = dot + 1; i < name.size(); ++i) {
      if (name[i] < L'0' || name[i] > L'9') digits = false;
    }
    if (digits) cut.resize(dot);
  }
  const std::string full = toUtf8(name);
  const std::string shortened = toUtf8(cut);
  for (const std::wstring& expression : names) {
    const auto found = compiled_.find(expression);
    if (found == compiled_.end() || !found->second) continue;
    if (fullMatch(full, *found->second) || fullMatch(shortened, *found->second)) return true;
  }
  return false;
}

bool ScanExceptionList::hasSize(int64_t size, bool onAccess) {
  // The list keeps sizes as 32-bit values; no stored size can describe a file of 4 GiB or more.
  if (size < 0 || size > 0xFFFFFFFFll) return false;
  MutexLocker lock(&mutex_);
  return sets(onAccess).size.count(static_cast<int32_t>(static_cast<uint32_t>(size))) != 0;
}

bool ScanExceptionList::hasCrc(uint32_t crc, bool onAccess) {
  MutexLocker lock(&mutex_);
  return sets(onAccess).crc.count(static_cast<int32_t>(crc)) != 0;
}

bool ScanExceptionList::hasSha1(const std::string& hexDigest, bool onAccess) {
  const std::string lower = toLower(hexDigest);
  MutexLocker lock(&mutex_);
  return sets(onAccess).sha1.count(lower) != 0;
}

bool ScanExceptionList::hasSha512(const std::string& hexDigest, bool onAccess) {
  const std::string lower = toLower(hexDigest);
  MutexLocker lock(&mutex_);
  return sets(onAccess).sha512.count(lower) != 0;
}

bool ScanExceptionList::isBufferExcepted(const void* bytes, uint64_t length, bool onAccess, FileScanResult& result) {
  // Null is accepted for an empty buffer, whose CRC-32 is 0.
  if (!bytes && length > 0) return false;
  if (!hasSize(static_cast<int64_t>(length), onAccess)) return false;
  const uint64_t crcLength = length < kCrcLength ? length : kCrcLength;
  if (!hasCrc(static_cast<uint32_t>(::crc32(0L, static_cast<const Bytef*>(bytes), static_cast<uInt>(crcLength))),
              onAccess)) {
    return false;
  }
  // A buffer that passed the size test is below 4 GiB.
  sha1Digest(result.sha1, bytes, static_cast<int32_t>(length));
  // The flag is set as soon as the digest is there, even if the lookup then misses, so later users
  // of the result can tell which digests are filled in.
  result.hashFlags |= kHashSha1;
  if (!hasSha1(hexOf(result.sha1, 20), onAccess)) return false;
  if (!sha512Of(bytes, static_cast<size_t>(length), result.sha512)) return false;
  result.hashFlags |= kHashSha512;
  return hasSha512(hexOf(result.sha512, 64), onAccess);
}

bool ScanExceptionList::isFileExcepted(int descriptor, bool onAccess, FileScanResult& result) {
  // With the size and SHA-1 known from earlier, the test can run without an open file, so a
  // descriptor of -1 is refused only when one of them is missing.
  const bool known = result.fileFactsValid && (result.hashFlags & kHashSha1);
  if (!known && descriptor == -1) return false;
  if (!result.fileFactsValid) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return false;
    result.fileFacts.size = status.st_size;
    result.fileFacts.accessTime = status.st_atime;
    result.fileFacts.changeTime = status.st_ctime;
    result.fileFacts.modificationTime = status.st_mtime;
    result.fileFactsValid = 1;
  }
  const int64_t size = result.fileFacts.size;
  if (!hasSize(size, onAccess)) return false;

  // The same order as for a buffer: size, CRC-32 of the head, SHA-1, SHA-512. When the SHA-1 is
  // already known the head is not read again and the CRC test is left out.
  if (!(result.hashFlags & kHashSha1)) {
    const uint64_t headLength = static_cast<uint64_t>(size) < kCrcLength ? static_cast<uint64_t>(size) : kCrcLength;
    std::vector<uint8_t> head(headLength);
    // A short or failed read means not excepted: a CRC over fewer bytes would describe other
    // content. Reading at offset 0 leaves the descriptor's file position alone.
    if (headLength > 0 && preadSome(descriptor, head.data(), head.size(), 0) != static_cast<ssize_t>(headLength)) {
      return false;
    }
    if (!hasCrc(static_cast<uint32_t>(::crc32(0L, head.data(), static_cast<uInt>(headLength))), onAccess)) {
      return false;
    }
    // One pass gives the SHA-1 and the SHA-512 the next test may need, and the scan's own
    // digests with them.
    if (!result.hashDescriptor(descriptor, true) || !(result.hashFlags & kHashSha1)) return false;
  }
  if (!hasSha1(hexOf(result.sha1, 20), onAccess)) return false;

  if (!(result.hashFlags & kHashSha512)) {
    // Reached without a SHA-512 when the SHA-1 was known beforehand; hashing then needs the open
    // file.
    if (descriptor == -1 || !result.hashDescriptor(descriptor, true) || !(result.hashFlags & kHashSha512)) return false;
  }
  return hasSha512(hexOf(result.sha512, 64), onAccess);
}
