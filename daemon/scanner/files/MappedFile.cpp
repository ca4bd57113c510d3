#include "scanner/files/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "engines/LargePageAllocator.h"
#include "scanner/files/WidePathFiles.h"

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

// Files up to this size are read into a buffer kept by the scanning thread instead of being
// mapped: unmapping a view in a process of many threads interrupts every processor that runs
// one of them, which cost more than the copy.
constexpr uint64_t kReadLimit = uint64_t{4} << 20;
// A thread's first buffer, and so every buffer, is a whole huge page: each page of a fresh
// buffer costs a fault when first written, and a read buffer of small pages took hundreds of them
// (a tenth of a cold scan's time on a virtual machine, where a fault is dear); one huge page
// takes one. Kept buffers stay with the thread, so this is paid once per scanning thread.
constexpr size_t kFirstCapacity = LargePageAllocator<uint8_t>::kHugePage;
// Buffers a thread keeps for its next views (a stage may hold two views at once).
constexpr size_t kKeptBuffers = 2;

struct BufferRelease {
  void operator()(uint8_t* bytes) const { LargePageAllocator<uint8_t>().deallocate(bytes, 0); }
};

struct ReadBuffer {
  std::unique_ptr<uint8_t[], BufferRelease> bytes;  // not cleared: only the bytes read are ever seen
  size_t capacity = 0;
};

std::vector<ReadBuffer>& keptBuffers() {
  thread_local std::vector<ReadBuffer> kept;
  return kept;
}

ReadBuffer takeBuffer(size_t size) {
  std::vector<ReadBuffer>& kept = keptBuffers();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].capacity >= size) {
      ReadBuffer found = std::move(kept[i]);
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
      return found;
    }
  }
  // Grown in steps, so a thread's growing files don't cost an allocation each.
  size_t capacity = kFirstCapacity;
  while (capacity < size) capacity *= 2;
  return ReadBuffer{std::unique_ptr<uint8_t[], BufferRelease>(LargePageAllocator<uint8_t>().allocate(capacity)),
                    capacity};
}

void keepBuffer(ReadBuffer buffer) {
  std::vector<ReadBuffer>& kept = keptBuffers();
  if (kept.size() >= kKeptBuffers) kept.erase(kept.begin());
  kept.push_back(std::move(buffer));
}

// Reads the whole file from its start; false on a read error. A file that shrank since its
// length was taken gives the bytes it still has.
bool readWhole(int descriptor, uint8_t* bytes, uint64_t& length) {
  uint64_t count = 0;
  while (count < length) {
    const ssize_t got =
        ::pread(descriptor, bytes + count, static_cast<size_t>(length - count), static_cast<off_t>(count));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    count += static_cast<uint64_t>(got);
  }
  length = count;
  return true;
}

thread_local SharedFileView* sharedView = nullptr;

struct WholeFileOffer {
  struct stat status {};
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
};
thread_local WholeFileOffer wholeFileOffer;

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The offered bytes, when they are this descriptor's file as it still is; the offer is used up.
const uint8_t* takeOffer(int descriptor, uint64_t length) {
  WholeFileOffer& offer = wholeFileOffer;
  if (!offer.bytes) return nullptr;
  const uint8_t* bytes = offer.bytes;
  offer.bytes = nullptr;
  struct stat status {};
  if (offer.length != length || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_dev != offer.status.st_dev || status.st_ino != offer.status.st_ino ||
      static_cast<uint64_t>(status.st_size) != length || !sameTime(status.st_mtim, offer.status.st_mtim) ||
      !sameTime(status.st_ctim, offer.status.st_ctim))
    return nullptr;
  return bytes;
}

}  // namespace

struct MappedFileBuffer {
  ReadBuffer buffer;
};

MapAnswer mapFileReadOnly(int32_t descriptor, const std::wstring& path, MappedFileHandle** handle, const uint8_t** view,
                          uint64_t* length, uint64_t minimum, bool ownsDescriptor) {
  if (handle) *handle = nullptr;
  if (view) *view = nullptr;
  if (length) *length = 0;
  if (!handle || !view || !length) return MapAnswer::None;

  SharedFileView* const shared =
      sharedView && !sharedView->ended_ && descriptor != -1 && !ownsDescriptor && descriptor == sharedView->descriptor_
          ? sharedView
          : nullptr;
  if (shared && shared->handle_) {
    *length = shared->length_;
    if (*length <= minimum) return MapAnswer::TooSmall;
    // Where taking a view of its own leaves the file position.
    ::lseek(descriptor, 0, SEEK_SET);
    *handle = new MappedFileHandle{descriptor, false, nullptr, true};
    *view = shared->view_;
    return MapAnswer::Mapped;
  }

  if (descriptor == -1) {
    descriptor = openByPath(path);
    if (descriptor < 0) return MapAnswer::None;
    ownsDescriptor = true;
  }
  auto giveUp = [&](MapAnswer answer) {
    if (ownsDescriptor) ::close(descriptor);
    return answer;
  };

  const off_t end = ::lseek(descriptor, 0, SEEK_END);
  if (end < 0) return giveUp(MapAnswer::None);
  *length = static_cast<uint64_t>(end);
  if (*length <= minimum) return giveUp(MapAnswer::TooSmall);
  if (*length > std::numeric_limits<size_t>::max()) return giveUp(MapAnswer::None);

  ::lseek(descriptor, 0, SEEK_SET);
  if (*length <= kReadLimit) {
    auto copy = std::make_unique<MappedFileBuffer>();
    copy->buffer = takeBuffer(static_cast<size_t>(*length));
    const uint8_t* offered = shared ? takeOffer(descriptor, *length) : nullptr;
    if (offered) std::memcpy(copy->buffer.bytes.get(), offered, static_cast<size_t>(*length));
    const bool read = offered || readWhole(descriptor, copy->buffer.bytes.get(), *length);
    if (!read || *length <= minimum) {
      keepBuffer(std::move(copy->buffer));
      if (!read) *length = 0;
      return giveUp(read ? MapAnswer::TooSmall : MapAnswer::None);
    }
    *handle = new MappedFileHandle{descriptor, ownsDescriptor, copy.release()};
    *view = (*handle)->read->buffer.bytes.get();
  } else {
    void* mapped = ::mmap(nullptr, static_cast<size_t>(*length), PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapped == MAP_FAILED) {
      *length = 0;
      return giveUp(MapAnswer::None);
    }
    *handle = new MappedFileHandle{descriptor, ownsDescriptor, nullptr};
    *view = static_cast<const uint8_t*>(mapped);
  }
  if (shared) {
    shared->handle_ = *handle;
    shared->view_ = *view;
    shared->length_ = *length;
    *handle = new MappedFileHandle{descriptor, false, nullptr, true};
  }
  return MapAnswer::Mapped;
}

void unmapFile(MappedFileHandle* handle, const uint8_t* view, uint64_t length) {
  if (!handle) return;
  if (handle->borrowed) {
    delete handle;
    return;
  }
  if (handle->read) {
    keepBuffer(std::move(handle->read->buffer));
    delete handle->read;
  } else if (view && length > 0) {
    ::munmap(const_cast<uint8_t*>(view), static_cast<size_t>(length));
  }
  if (handle->ownsDescriptor && handle->descriptor >= 0) ::close(handle->descriptor);
  delete handle;
}

void offerWholeFile(const struct stat& status, const uint8_t* bytes, uint64_t length) {
  wholeFileOffer = WholeFileOffer{status, bytes, length};
}

void withdrawWholeFile() { wholeFileOffer.bytes = nullptr; }

SharedFileView::SharedFileView(int32_t descriptor) : descriptor_(descriptor), outer_(sharedView) { sharedView = this; }

void SharedFileView::end() {
  if (ended_) return;
  ended_ = true;
  unmapFile(handle_, view_, length_);
  handle_ = nullptr;
  view_ = nullptr;
  length_ = 0;
  // Views end in the order they began; one ended early stays on the chain, marked, until then.
  if (sharedView == this) {
    sharedView = outer_;
    while (sharedView && sharedView->ended_) sharedView = sharedView->outer_;
  }
}

MappedFile::MappedFile(int32_t descriptor, const std::wstring& path, uint64_t minimum, bool ownsDescriptor) {
  answer_ = mapFileReadOnly(descriptor, path, &handle_, &view_, &length_, minimum, ownsDescriptor);
}

MappedFile::~MappedFile() { unmapFile(handle_, view_, length_); }
