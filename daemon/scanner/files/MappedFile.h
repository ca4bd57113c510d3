#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

// One read-only private view of a file, as every file engine takes it before looking at the
// bytes. Lengths are 64-bit, so a file past 4 GiB is mapped whole and never mistaken for a
// small one. A small file is read into a buffer of the thread instead of mapped; the view
// then holds the bytes the file had when it was read.
struct MappedFileBuffer;
struct MappedFileHandle {
  int32_t descriptor = -1;
  bool ownsDescriptor = false;       // the view was opened by path, so unmapFile closes it
  MappedFileBuffer* read = nullptr;  // the buffer of a read view, null for a mapped one
  bool borrowed = false;             // the view belongs to a SharedFileView: unmapFile only frees the handle
};

enum class MapAnswer {
  None = 0,      // the file couldn't be opened or mapped
  TooSmall = 1,  // nothing mapped; the length holds the file's length
  Mapped = 2,    // handle, view and length set
};

// Maps the whole file read-only. With descriptor -1 the path is opened (narrowed by keeping each
// element's low byte, as the scan paths are held) and the handle owns that descriptor;
// otherwise ownsDescriptor says whether unmapFile closes it. A file of at most minimum bytes is
// not mapped. A descriptor the handle doesn't own stays open whatever the answer.
MapAnswer mapFileReadOnly(int32_t descriptor, const std::wstring& path, MappedFileHandle** handle, const uint8_t** view,
                          uint64_t* length, uint64_t minimum, bool ownsDescriptor);

// Nothing for a null handle; else unmaps the view, closes an owned descriptor and frees the
// handle.
void unmapFile(MappedFileHandle* handle, const uint8_t* view, uint64_t length);

// While one lives on a thread, the views that thread takes of its descriptor (one it does not
// own) are one view: the first is read or mapped as usual and kept until the SharedFileView
// ends, the others borrow it. The engines of one scan then read the file once, and its digests
// come from the same bytes. End it before its descriptor is closed: a later open could get the
// same number. They nest (an inner one stands until it ends).
class SharedFileView {
 public:
  explicit SharedFileView(int32_t descriptor);
  ~SharedFileView() { end(); }
  SharedFileView(const SharedFileView&) = delete;
  SharedFileView& operator=(const SharedFileView&) = delete;

  // The bytes of the view an engine took, or null when none did.
  const uint8_t* data() const { return view_; }
  uint64_t size() const { return length_; }
  // Gives the view back; views taken afterwards are the caller's own again.
  void end();

 private:
  friend MapAnswer mapFileReadOnly(int32_t, const std::wstring&, MappedFileHandle**, const uint8_t**, uint64_t*,
                                   uint64_t, bool);
  int32_t descriptor_;
  SharedFileView* outer_;
  bool ended_ = false;
  MappedFileHandle* handle_ = nullptr;
  const uint8_t* view_ = nullptr;
  uint64_t length_ = 0;
};

// A whole file this thread has just read for another purpose (the archive test reads most
// files whole before the scan opens them again): the first view a SharedFileView takes of a file
// with the same device, inode, size and change times copies these bytes instead of reading the
// file again. The bytes must stay as they are until the offer is withdrawn or replaced.
void offerWholeFile(const struct stat& status, const uint8_t* bytes, uint64_t length);
void withdrawWholeFile();

// Scope-bound form of the two calls above.
class MappedFile {
 public:
  MappedFile(int32_t descriptor, const std::wstring& path, uint64_t minimum = 4, bool ownsDescriptor = false);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  MapAnswer answer() const { return answer_; }
  const uint8_t* data() const { return view_; }
  uint64_t size() const { return length_; }
  // The descriptor the view was mapped from (the caller's or the one opened by path); -1 when
  // nothing is mapped.
  int32_t descriptor() const { return handle_ ? handle_->descriptor : -1; }

 private:
  MappedFileHandle* handle_ = nullptr;
  const uint8_t* view_ = nullptr;
  uint64_t length_ = 0;
  MapAnswer answer_ = MapAnswer::None;
};
