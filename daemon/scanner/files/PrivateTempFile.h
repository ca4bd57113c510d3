#pragma once

#include <string>

// A scratch file that only the daemon can reach: created fresh under a directory of the daemon
// (never an existing name and never through a link, mode 0600, random name), written through
// the descriptor that created it, and removed when the object goes unless removed before.
class PrivateTempFile {
 public:
  PrivateTempFile() = default;
  ~PrivateTempFile();
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;

  // Creates the file in directory (which must end in '/'); false when no name could be made.
  bool create(const std::string& directory);
  // Writes all bytes and closes the descriptor; false on any short or failed write.
  bool writeAndClose(const std::string& bytes);
  // Unlinks the file: true when it is gone.
  bool remove();

  const std::string& path() const { return path_; }

 private:
  void closeDescriptor();

  std::string path_;
  int fd_ = -1;
};
