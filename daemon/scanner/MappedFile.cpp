/*
 * Maps a whole file read-only, from a given descriptor or by opening its path, and undoes this
 * when the MappedFile object is destroyed. The constructor passes its members to mapFileReadOnly,
 * which fills them, and the destructor hands the same three to unmapFile. The handle carries the
 * descriptor and whether it must be closed, and it is non-null only after a successful mapping.
 */
#include "scanner/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "scanner/WidePathFiles.h"

namespace {

// Longest narrowed path the open by path accepts.
constexpr size_t kMaxNarrowPath = 32700;

int openByPath(const std::wstring& path) {
  std::vector<char> narrow(kMaxNarrowPath + 1);
  const size_t n = vexoWcstombs(narrow.data(), path.c_str(), kMaxNarrowPath);
  // A path that fills the whole room was cut: opening the cut name could reach another file.
  if (n >= kMaxNarrowPath) return -1;
  narrow[n] = '\0';
  return ::open(narrow.data(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

MapAnswer mapFileReadOnly(int32_t descriptor, const std::wstring& path, MappedFileHandle** handle,
                          const uint8_t** view, uint64_t* length, uint64_t minimum,
                          bool ownsDescriptor) {
  if (handle) *handle = nullptr;
  if (view) *view = nullptr;
  if (length) *length = 0;
  if (!handle || !view || !length) return MapAnswer::None;

  if (descriptor == -1) {
    descriptor = openByPath(path);
    if (descriptor < 0) return MapAnswer::None;
    // A descriptor opened here belongs to this code whatever the caller passed, so it is closed on
    // failure or at unmap.
    ownsDescriptor = true;
  }
  auto giveUp = [&](MapAnswer answer) {
    if (ownsDescriptor) ::close(descriptor);
    return answer;
  };

  const off_t end = ::lseek(descriptor, 0, SEEK_END);
  if (end < 0) return giveUp(MapAnswer::None);
  *length = static_cast<uint64_t>(end);
  // The limit itself is too small: with a minimum of 64, 64 bytes are refused and 65 are mapped.
  // An empty file therefore never reaches mmap, which rejects a zero length. The length stays set
  // for the caller although there is no view.
  if (*length <= minimum) return giveUp(MapAnswer::TooSmall);
  if (*length > std::numeric_limits<size_t>::max()) return giveUp(MapAnswer::None);

  ::lseek(descriptor, 0, SEEK_SET);
  void* mapped = ::mmap(nullptr, static_cast<size_t>(*length), PROT_READ, MAP_PRIVATE, descriptor, 0);
  if (mapped == MAP_FAILED) {
    *length = 0;
    return giveUp(MapAnswer::None);
  }
  *handle = new MappedFileHandle{descriptor, ownsDescriptor};
  *view = static_cast<const uint8_t*>(mapped);
  return MapAnswer::Mapped;
}

void unmapFile(MappedFileHandle* handle, const uint8_t* view, uint64_t length) {
  // A null handle means nothing was mapped, even if the length is non-zero after a TooSmall
  // answer.
  if (!handle) return;
  if (view && length > 0) ::munmap(const_cast<uint8_t*>(view), static_cast<size_t>(length));
  // A borrowed descriptor stays open for its owner.
  if (handle->ownsDescriptor && handle->descriptor >= 0) ::close(handle->descriptor);
  delete handle;
}

MappedFile::MappedFile(int32_t descriptor, const std::wstring& path, uint64_t minimum,
                       bool ownsDescriptor) {
  answer_ = mapFileReadOnly(descriptor, path, &handle_, &view_, &length_, minimum, ownsDescriptor);
}

MappedFile::~MappedFile() { unmapFile(handle_, view_, length_); }
