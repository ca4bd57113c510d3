// Writes whole control records to one connection. A scan sends a megabyte record per file of
// which only the first few kilobytes can hold anything: the zero rest is passed to the socket
// as references to one short run of read-only zero pages, passed as often as the record needs,
// through a pipe, so neither the daemon nor the kernel copies or allocates a megabyte per file.
// The bytes on the wire are the record's.
#pragma once

#include "shared/ControlMessage.h"

#include <cstddef>

class ControlRecordWriter {
 public:
  explicit ControlRecordWriter(int fd) : fd_(fd) {}
  ~ControlRecordWriter();
  ControlRecordWriter(const ControlRecordWriter&) = delete;
  ControlRecordWriter& operator=(const ControlRecordWriter&) = delete;

  // Sends the whole record; every byte from zeroFrom on must be zero. False when the peer is
  // gone or the socket failed; the connection is then of no further use. A splice into a socket
  // whose peer is gone raises SIGPIPE (it takes no MSG_NOSIGNAL), so the process must ignore it.
  bool send(const ControlMessage& record, std::size_t zeroFrom = sizeof(ControlMessage));

 private:
  bool sendCopied(const unsigned char* bytes, std::size_t count);
  // Sends count zero bytes through the pipe. Returns the number sent, or -1 when the socket
  // failed after some of them went; 0 with nothing sent when page passing is not available.
  long sendZeroPages(std::size_t count);
  bool openPipe();

  const int fd_;
  int pipe_[2] = {-1, -1};
  std::size_t pipeCapacity_ = 0;
  bool pagesRefused_ = false;
};
