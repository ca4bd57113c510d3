#include "scanner/archives/SevenZipOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <new>

#include "foundation/FileHelpers.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserServedMounts.h"
#include "scanner/archives/ArchiveToolRequest.h"

namespace SevenZip {

using namespace Abi;

namespace {

// Bytes of a stream's head that format detection looks at (an ISO image's signature is at
// 32769).
constexpr size_t kHeadBytes = 65536;
// Archives opened one inside another (a volume set holding a 7z, an installer database holding
// a cabinet).
constexpr size_t kMaxChain = 4;

// An archive file (or another volume of its set), read by position. The archive itself is the
// caller's descriptor, which outlives every handler of the operation; another volume's is the
// stream's own.
class FileStream final : public ComObject<FileStream, IInStream> {
 public:
  FileStream(const Library& library, int fd, Bounds& bounds, UniqueFd owned = UniqueFd())
      : library_(library), fd_(fd), owned_(std::move(owned)), bounds_(bounds) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }
  Result QueryInterface(const Guid& iid, void** object) override {
    const InterfaceIds& ids = library_.ids();
    if (sameGuid(iid, *ids.unknown) || sameGuid(iid, *ids.sequentialInStream) || sameGuid(iid, *ids.inStream)) {
      AddRef();
      *object = static_cast<IInStream*>(this);
      return kOk;
    }
    *object = nullptr;
    return kNoInterface;
  }
  Result Read(void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    // A decoder stuck on a damaged member is stopped at its next read.
    if (bounds_.expired()) return kAbort;
    if (position_ >= size_ || size == 0) return kOk;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, size_ - position_));
    for (;;) {
      const ssize_t n = ::pread(fd_, data, want, static_cast<off_t>(position_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kFail;
      position_ += static_cast<uint64_t>(n);
      if (processed) *processed = static_cast<uint32_t>(n);
      return kOk;
    }
  }
  Result Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
    int64_t base = 0;
    if (origin == SEEK_CUR) {
      base = static_cast<int64_t>(position_);
    } else if (origin == SEEK_END) {
      base = static_cast<int64_t>(size_);
    } else if (origin != SEEK_SET) {
      return kInvalidArgument;
    }
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) return kInvalidArgument;
    position_ = static_cast<uint64_t>(base + offset);
    if (newPosition) *newPosition = position_;
    return kOk;
  }

 private:
  const Library& library_;
  int fd_;
  UniqueFd owned_;
  Bounds& bounds_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

// Answers the library while it opens an archive: its name, the other volumes of its set (plain
// names in the folder the archive was opened from, no link followed), and a password request,
// which is answered as aborted.
}  // namespace

class OpenCallback final
    : public ComObject<OpenCallback, IArchiveOpenCallback, IArchiveOpenVolumeCallback, ICryptoGetTextPassword> {
 public:
  OpenCallback(const Library& library, Bounds& bounds, int folderFd)
      : library_(library), bounds_(bounds), folderFd_(folderFd) {}
  Result QueryInterface(const Guid& iid, void** object) override {
    const InterfaceIds& ids = library_.ids();
    *object = nullptr;
    if (sameGuid(iid, *ids.unknown) || sameGuid(iid, *ids.openCallback))
      *object = static_cast<IArchiveOpenCallback*>(this);
    else if (sameGuid(iid, *ids.openVolumeCallback))
      *object = static_cast<IArchiveOpenVolumeCallback*>(this);
    else if (sameGuid(iid, *ids.getTextPassword))
      *object = static_cast<ICryptoGetTextPassword*>(this);
    if (!*object) return kNoInterface;
    AddRef();
    return kOk;
  }
  Result SetTotal(const uint64_t*, const uint64_t*) override { return kOk; }
  Result SetCompleted(const uint64_t*, const uint64_t*) override { return bounds_.expired() ? kAbort : kOk; }
  Result GetProperty(uint32_t propId, PropValue* value) override {
    value->vt = kVtEmpty;
    if (propId == kpidName) {
      value->bstr = library_.allocString(name_.c_str());
      if (!value->bstr) return kOutOfMemory;
      value->vt = kVtBstr;
    }
    return kOk;
  }
  Result GetStream(const wchar_t* name, IInStream** stream) override {
    *stream = nullptr;
    if (!volumesBeside_ || folderFd_ < 0 || !name) return kFalse;
    const std::string file = nameToUtf8(name);
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos) return kFalse;
    // Never a volume on a user's FUSE mount (see UserServedMounts.h): its server could hold the
    // helper for good.
    UniqueFd fd(openEntryAvoidingUserMounts(folderFd_, file.c_str(), O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kFalse;
    try {
      const int volume = fd.get();
      *stream = new FileStream(library_, volume, bounds_, std::move(fd));
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
    return kOk;
  }
  Result CryptoGetTextPassword(wchar_t** password) override {
    *password = nullptr;
    passwordAsked = true;
    return kAbort;
  }

  // The name of the stream being opened; other volumes are only looked for beside the file.
  void prepare(const std::wstring& name, bool volumesBeside) {
    name_ = name;
    volumesBeside_ = volumesBeside;
  }
  bool passwordAsked = false;

 private:
  const Library& library_;
  Bounds& bounds_;
  int folderFd_;
  bool volumesBeside_ = false;
  std::wstring name_;
};

namespace {

// ---- Opening: which format, and the chain of archives opened one inside another. ----

std::string extensionOf(const std::wstring& name) {
  const std::string text = nameToUtf8(name);
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos || text.find('/', dot) != std::string::npos) return std::string();
  std::string extension = text.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

std::vector<uint8_t> readHead(IInStream* stream, uint64_t size) {
  std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(size, kHeadBytes)));
  size_t filled = 0;
  if (stream->Seek(0, SEEK_SET, nullptr) != kOk) return {};
  while (filled < head.size()) {
    uint32_t got = 0;
    if (stream->Read(head.data() + filled, static_cast<uint32_t>(head.size() - filled), &got) != kOk || got == 0) break;
    filled += got;
  }
  head.resize(filled);
  return head;
}

bool signatureMatches(const Format& format, const std::vector<uint8_t>& head) {
  for (const std::string& signature : format.signatures) {
    const size_t at = format.signatureOffset;
    if (at + signature.size() <= head.size() && std::memcmp(head.data() + at, signature.data(), signature.size()) == 0)
      return true;
  }
  return false;
}

// The formats to try on a stream, in rounds, each tried only when the rounds before it opened
// nothing: first those its name's extension belongs to and those whose signature matches its
// head; then those whose own test of the head says yes, where a signature cannot tell; then
// those that have neither (a disk's partition table). A format that opens only by its extension
// is tried only then. The own tests wait for their round because each one's code lies in pages
// of its own, which a helper would otherwise map for every archive.
std::vector<const Format*> candidates(const Library& library, int round, const std::wstring& name,
                                      const std::vector<uint8_t>& head, bool wholeHead) {
  std::vector<const Format*> order;
  const auto add = [&](const Format& f) {
    if (std::find(order.begin(), order.end(), &f) == order.end()) order.push_back(&f);
  };
  const std::string extension = extensionOf(name);
  for (const Format& f : library.formats()) {
    const bool byName =
        !extension.empty() && std::find(f.extensions.begin(), f.extensions.end(), extension) != f.extensions.end();
    const bool bySignature = !(f.flags & kFlagByExtensionOnly) && signatureMatches(f, head);
    if (round == 0 && byName) add(f);
    if (byName || bySignature || (f.flags & kFlagByExtensionOnly)) continue;
    if (round == 1 && f.isArc && (f.signatures.empty() || (f.flags & kFlagStartOpen))) {
      const uint32_t verdict = f.isArc(head.data(), head.size());
      if (verdict == 1 || (verdict == 2 && !wholeHead)) add(f);
    }
    if (round == 2 && f.signatures.empty() && !f.isArc) add(f);
  }
  if (round == 0)
    for (const Format& f : library.formats())
      if (!(f.flags & kFlagByExtensionOnly) && signatureMatches(f, head)) add(f);
  return order;
}

// Why an open found nothing: kFalse (no format took it), kAbort (a password was asked for, or
// the time bound ran out), kOutOfMemory. A format may fail on a stream it still takes as its own
// (a 7z cut short keeps its names at its end): damage then says why, from the first such one.
Result openStream(const Library& library, IInStream* stream, const std::wstring& name, OpenCallback& callback,
                  Bounds& bounds, Level& level, std::string& damage) {
  uint64_t size = 0;
  if (stream->Seek(0, SEEK_END, &size) != kOk) return kFalse;
  const std::vector<uint8_t> head = readHead(stream, size);
  const auto attempt = [&](const Format& format, uint64_t maxStart, ComPtr<IInArchive>& opened) -> Result {
    opened = library.createHandler(format);
    if (!opened) return kFalse;
    stream->Seek(0, SEEK_SET, nullptr);
    const Result result = opened->Open(stream, &maxStart, &callback);
    if (result == kOk) return kOk;
    if (damage.empty()) damage = damageOf(library, opened.get());
    opened->Close();
    opened.reset();
    if (callback.passwordAsked || bounds.expired()) return kAbort;
    return result == kOutOfMemory ? kOutOfMemory : kFalse;
  };
  for (int round = 0; round < 3 && !level.archive; ++round) {
    for (const Format* format : candidates(library, round, name, head, head.size() < kHeadBytes)) {
      ComPtr<IInArchive> opened;
      const Result result = attempt(*format, 0, opened);
      if (result == kFalse) continue;
      if (result != kOk) return result;
      level.archive = opened;
      level.format = format;
      level.name = name;
      break;
    }
  }
  // A program that may carry an archive after it (a self-extracting one, an installer), whether
  // its own format took it or not, and a file no format took from its start (an archive behind
  // other bytes): the archive counts, found by the formats that look for their signature past
  // the start.
  const bool program = !level.archive || (level.format->flags & kFlagPreArchive);
  if (program) {
    for (const Format& format : library.formats()) {
      if (!(format.flags & kFlagFindSignature) || (format.flags & kFlagByExtensionOnly)) continue;
      ComPtr<IInArchive> opened;
      const Result result = attempt(format, size, opened);
      if (result == kFalse) continue;
      if (result != kOk) return result;
      if (level.archive) level.archive->Close();
      level.archive = opened;
      level.format = &format;
      level.name = name;
      break;
    }
  }
  if (!level.archive) return kFalse;
  return kOk;
}

// A file name's bytes as the library takes names; a byte that is not part of valid UTF-8 is
// carried as the library carries such bytes (see nameToUtf8).
std::wstring nameFromUtf8(const std::string& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    uint32_t value = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < length; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        length = 0;
        break;
      }
      value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (length == 0) {
      out += static_cast<wchar_t>(0xEF00 + c);
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(value);
    i += length;
  }
  return out;
}

}  // namespace

std::wstring itemPath(const Library& library, IInArchive* archive, uint32_t index) {
  Property path(library);
  if (archive->GetProperty(index, kpidPath, path.out()) != kOk) return std::wstring();
  return path.text();
}

std::wstring unnamedItemName(const std::wstring& streamName) {
  const size_t slash = streamName.rfind(L'/');
  std::wstring base = slash == std::wstring::npos ? streamName : streamName.substr(slash + 1);
  const size_t dot = base.rfind(L'.');
  if (dot != std::wstring::npos && dot > 0) {
    std::wstring extension = base.substr(dot + 1);
    for (wchar_t& c : extension) c = static_cast<wchar_t>(std::towlower(c));
    base.resize(dot);
    if (extension == L"tgz" || extension == L"tbz" || extension == L"tbz2" || extension == L"txz" ||
        extension == L"tpz" || extension == L"taz" || extension == L"tzst")
      base += L".tar";
  }
  return base.empty() ? std::wstring(L"file") : base;
}

OpenedChain::OpenedChain(const Library& library, Bounds& bounds) : library_(library), bounds_(bounds) {}

OpenedChain::~OpenedChain() {
  while (!levels_.empty()) {
    levels_.back().archive->Close();
    levels_.pop_back();
  }
}

std::string damageOf(const Library& library, IInArchive* archive) {
  Property value(library);
  if (archive->GetArchiveProperty(kpidErrorFlags, value.out()) != kOk || !value.isNumber()) return std::string();
  const uint64_t flags = value.number();
  if (flags & kErrorIsNotArc) return std::string();
  // The first that applies: where the archive ends early, what follows is never known.
  static const struct {
    ArchiveErrorFlag flag;
    const char* text;
  } kDamage[] = {
      {kErrorUnexpectedEnd, "unexpected end of archive"},
      {kErrorHeaders, "headers error"},
      {kErrorData, "data error"},
      {kErrorCrc, "CRC failed"},
      {kErrorUnsupportedMethod, "unsupported compression method"},
      {kErrorUnsupportedFeature, "unsupported feature"},
  };
  for (const auto& d : kDamage)
    if (flags & d.flag) return d.text;
  return std::string();
}

int32_t OpenedChain::failureCode(Result result) const {
  if (callback_ && callback_->passwordAsked) return kArchiveStopped;
  return result == kOutOfMemory ? kArchiveNoMemory : kArchiveFatal;
}

Result OpenedChain::open(int fd, int archiveFolderFd, const std::string& archivePath) {
  const Library& library = library_;
  Bounds& bounds = bounds_;
  callback_ = ComPtr<OpenCallback>(new OpenCallback(library, bounds, archiveFolderFd));
  OpenCallback& callback = *callback_;
  ComPtr<IInStream> stream(new FileStream(library, fd, bounds));
  const std::wstring name = nameFromUtf8(baseName(archivePath));
  callback.prepare(name, true);
  Level first;
  const Result result = openStream(library, stream.get(), name, callback, bounds, first, damage_);
  if (result != kOk) return result;
  // A format that failed on the file does not count when another one opened it.
  damage_.clear();
  levels_.push_back(std::move(first));
  // The member an archive names as its main content (the data of a volume set, the cabinet
  // of an installer database) is opened in turn when it is an archive itself.
  while (levels_.size() < kMaxChain) {
    IInArchive* outer = levels_.back().archive.get();
    Property main(library);
    if (outer->GetArchiveProperty(kpidMainSubfile, main.out()) != kOk || !main.isNumber()) break;
    const uint32_t index = static_cast<uint32_t>(main.number());
    ComPtr<IInArchiveGetStream> getter;
    if (outer->QueryInterface(*library.ids().inArchiveGetStream, reinterpret_cast<void**>(getter.out())) != kOk ||
        !getter)
      break;
    ComPtr<ISequentialInStream> sequential;
    if (getter->GetStream(index, sequential.out()) != kOk || !sequential) break;
    ComPtr<IInStream> inner;
    if (sequential->QueryInterface(*library.ids().inStream, reinterpret_cast<void**>(inner.out())) != kOk || !inner)
      break;
    std::wstring innerName = itemPath(library, outer, index);
    if (innerName.empty()) innerName = unnamedItemName(levels_.back().name);
    callback.prepare(innerName, false);
    Level next;
    std::string innerDamage;
    const Result nested = openStream(library, inner.get(), innerName, callback, bounds, next, innerDamage);
    if (nested == kFalse) break;
    if (nested != kOk) return nested;
    levels_.push_back(std::move(next));
  }
  return kOk;
}

}  // namespace SevenZip
