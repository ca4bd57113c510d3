/*
 * Holds helpers for files, times, random text, XOR-masked strings and Argon2 passwords. The file
 * copy and the file comparison both rest on readBlock, where a block that is not full means the
 * end of the file. Paths given as wide text are turned into UTF-8 before a system call sees them.
 * Nothing is stored here between calls, but randomInRange reseeds the C library's generator, which
 * the whole process shares.
 */
#include "foundation/Portability.h"
#include "foundation/UniqueFd.h"

#include "foundation/FileHelpers.h"
#include "foundation/TextEncoding.h"
#include "foundation/VerifiedPath.h"

#include <argon2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kCopyBlock = 65536;

// Reads until the block is full or the file ends, as a buffered stream would; -1 on error.
ssize_t readBlock(int fd, unsigned char* buffer, size_t size) {
  // read may return less than asked for before the end of the file, on a pipe for example. Filling
  // the block lets callers take a short one as the end and compare two files block by block.
  size_t filled = 0;
  while (filled < size) {
    ssize_t got = read(fd, buffer + filled, size - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(filled);
}

bool writeAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data, so the loop goes on from the first byte not yet
    // written.
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

const char kAlphabet62[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

bool copyFileWithProgress(const std::string& source, const std::string& target, bool overwrite,
                          const CopyProgressCallback& callback, void* userData) {
  struct stat targetInfo {};
  bool targetExists = stat(target.c_str(), &targetInfo) == 0;
  // Without overwrite only an existing regular file stops the copy; a device or pipe as the target
  // is still written to.
  if (!overwrite && targetExists && S_ISREG(targetInfo.st_mode)) return false;

  // Callbacks get 32-bit sizes, so the total wraps at 4 GiB: a file of 4 GiB and 10 bytes is
  // announced as 10. It stays 0 when the source cannot be examined.
  uint32_t total = 0;
  if (callback) {
    struct stat sourceInfo {};
    if (stat(source.c_str(), &sourceInfo) == 0)
      total = static_cast<uint32_t>(static_cast<uint64_t>(sourceInfo.st_size));
  }

  UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  struct stat sourceInfo {};
  if (fstat(in.get(), &sourceInfo) != 0) return false;
  // Opening the source itself as the target would truncate it before a byte is read.
  if (targetExists && targetInfo.st_dev == sourceInfo.st_dev && targetInfo.st_ino == sourceInfo.st_ino) return false;

  // The old content is gone from here on, so a copy that fails later cannot bring it back. The
  // mode applies only when the file is created; an existing target keeps its own.
  UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
  if (out.get() < 0) return false;
  struct stat outInfo {};
  // Only a regular file is ours to remove after a failure; a device or pipe given as the
  // target stays where it is.
  bool removable = fstat(out.get(), &outInfo) == 0 && S_ISREG(outInfo.st_mode);

  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kCopyBlock]);
  bool complete = buffer != nullptr;
  uint32_t copied = 0;
  while (complete) {
    ssize_t got = readBlock(in.get(), buffer.get(), kCopyBlock);
    if (got < 0 || !writeAll(out.get(), buffer.get(), static_cast<size_t>(got))) {
      complete = false;
      break;
    }
    // Progress counts whole blocks, the last one included: a file of 100000 bytes reports 65536
    // and then 131072, against a total of 100000. An empty file still gets one call.
    copied += static_cast<uint32_t>(kCopyBlock);
    if (callback && callback(copied, total, userData) == kCopyStop) {
      complete = false;
      break;
    }
    // A file whose size is an exact multiple of the block ends with one more, empty block.
    if (static_cast<size_t>(got) < kCopyBlock) break;
  }
  // Some file systems report a failed write only on closing, so the result of close counts towards
  // success.
  if (!out.close()) complete = false;
  if (!complete && removable) unlink(target.c_str());
  return complete;
}

bool copyFileWithProgressWide(const std::wstring& source, const std::wstring& target, bool overwrite,
                              const CopyProgressCallback& callback, void* userData) {
  return copyFileWithProgress(toUtf8(source), toUtf8(target), overwrite, callback, userData);
}

bool copyFileIfDifferentWide(const std::wstring& source, const std::wstring& target) {
  {
    // Equal files are left alone, which spares the target a truncation and a new modification
    // time. If either file cannot be opened, or a buffer or a read fails, the copy below decides
    // the result.
    UniqueFd a(open(toUtf8(source).c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd b(open(toUtf8(target).c_str(), O_RDONLY | O_CLOEXEC));
    if (a.get() >= 0 && b.get() >= 0) {
      std::unique_ptr<unsigned char[]> left(new (std::nothrow) unsigned char[kCopyBlock]);
      std::unique_ptr<unsigned char[]> right(new (std::nothrow) unsigned char[kCopyBlock]);
      bool same = left && right;
      while (same) {
        ssize_t gotLeft = readBlock(a.get(), left.get(), kCopyBlock);
        ssize_t gotRight = readBlock(b.get(), right.get(), kCopyBlock);
        // Both blocks are filled as far as possible, so unequal counts mean unequal lengths. The
        // test also keeps a negative count away from memcmp.
        if (gotLeft < 0 || gotLeft != gotRight ||
            std::memcmp(left.get(), right.get(), static_cast<size_t>(gotLeft)) != 0) {
          same = false;
          break;
        }
        if (static_cast<size_t>(gotLeft) < kCopyBlock) break;
      }
      if (same) return true;
    }
  }
  return copyFileWithProgressWide(source, target, true, nullptr, nullptr);
}

bool accessPath(const std::string& path, uint32_t mode) {
  // Never by a walk that could enter a FUSE file system a user serves: event serializers and
  // monitors ask this of paths users name.
  return mode < 3 && pathReachable(path);
}

bool accessPathWide(const std::wstring& path, uint32_t mode) { return accessPath(toUtf8(path), mode); }

std::string readFirstLine(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return {};
  // At most 1023 characters of the line are returned; the rest of a longer line is dropped.
  char buffer[1024] = {};
  if (std::fgets(buffer, sizeof buffer, file) == nullptr) buffer[0] = '\0';
  std::fclose(file);
  // Cuts at the first CR or LF. Without either, strcspn gives the text's length and the closing
  // NUL is merely written again.
  buffer[std::strcspn(buffer, "\r\n")] = '\0';
  return buffer;
}

std::wstring emptyFileText(const std::wstring&) { return {}; }

void listFilesRecursiveWide(const std::wstring& directory, std::vector<std::wstring>* files, uint32_t* counter) {
  if (files == nullptr || directory.empty()) return;
  DIR* dir = opendir(toUtf8(directory).c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    unsigned char type = entry->d_type;
    // The type decides everything below; links, sockets and devices match neither branch and are
    // left out.
    if (type == DT_UNKNOWN) {
      // Some file systems (XFS without ftype, for one) report no type in the listing;
      // ask without following a link, so links stay skipped.
      struct stat info {};
      std::string full = toUtf8(directory) + "/" + entry->d_name;
      if (lstat(full.c_str(), &info) == 0)
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      // Entering "." or ".." would make the recursion go round in circles.
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      listFilesRecursiveWide(directory + L"/" + fromUtf8(entry->d_name), files, counter);
    } else if (type == DT_REG) {
      files->push_back(directory + L"/" + fromUtf8(entry->d_name));
    }
  }
  closedir(dir);
  // The count is that of the whole list, including names the caller had put there before. Inner
  // calls set it too, and the outermost one writes last. An early return leaves it untouched.
  if (counter != nullptr) *counter = static_cast<uint32_t>(files->size());
}

// Ticks are 100 ns steps since 1601, and 11644473600 is the number of seconds from there to 1970:
// 116444736010000000 ticks give 1.
int64_t fileTicksToUnix(int64_t ticks) { return ticks / 10000000 - 11644473600LL; }

int64_t fileTicksToUnixMs(int64_t ticks) { return ticks / 10000 - 11644473600000LL; }

int64_t fileTimeToUnix(uint32_t low, uint32_t high) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return fileTicksToUnix(static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low));
}

int64_t currentTime(int32_t unit) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t nanoseconds = static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  switch (unit) {
    case kTimeMilliseconds:
      return nanoseconds / 1000000;
    case kTimeMicroseconds:
      return nanoseconds / 1000;
    // An unknown unit gives seconds.
    default:
      return nanoseconds / 1000000000LL;
  }
}

int32_t randomInRange(int32_t low, int32_t high) {
  // An empty or reversed range gives its lower bound and leaves the generator alone.
  if (low >= high) return low;
  uint32_t seed = static_cast<uint32_t>(std::time(nullptr)) * static_cast<uint32_t>(pthread_self()) *
                  static_cast<uint32_t>(std::rand());
  std::srand(seed);
  // Worked out in 64 bits because the full int32_t range has 4294967296 values. For 0 to 61 the
  // span is 62, and a draw of 125 gives 1.
  int64_t span = static_cast<int64_t>(high) - low + 1;
  return static_cast<int32_t>(low + std::rand() % span);
}

std::string randomAlnumString(size_t count) {
  std::string text;
  text.reserve(count);
  for (size_t i = 0; i < count; ++i) text += kAlphabet62[randomInRange(0, 61)];
  return text;
}

std::string randomBase62String(uint64_t count) {
  std::random_device device("default");
  // One draw from the device seeds a generator local to this call, so rand() and its seed are not
  // involved.
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> position(0, 61);
  std::string text;
  text.reserve(count);
  for (uint64_t i = 0; i < count; ++i) text += kAlphabet62[position(generator)];
  return text;
}

void unscrambleInPlace(std::string& text) {
  // XOR undoes itself, so the same call also masks. The key position restarts with each string: a
  // piece cut from a longer text comes out right only if it began at a multiple of five.
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>(static_cast<uint8_t>(text[i]) ^ kScrambleKey[i % 5]);
}

std::string unscrambleString(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr) return {};
  // The length is given explicitly, so zero bytes among the masked ones do not end the text.
  std::string text(reinterpret_cast<const char*>(bytes), count);
  unscrambleInPlace(text);
  return text;
}

std::wstring unscrambleToWide(const uint8_t* bytes, size_t count) { return fromUtf8(unscrambleString(bytes, count)); }

void xorBytes(std::string& text, int value) {
  // Only the low byte of the value counts: 0x141 works as 0x41.
  const uint8_t key = static_cast<uint8_t>(value & 0xFF);
  for (auto& c : text) c = static_cast<char>(static_cast<uint8_t>(c) ^ key);
}

bool hashPasswordArgon2(const std::string& password, const std::string& salt, std::string& encoded) {
  char field[kArgon2EncodedLength] = {};
  // Two passes over 65536 KiB in one lane, giving a 32-byte hash. These costs are written into the
  // encoded text and verification reads them from there, so changing them leaves older hashes
  // verifiable.
  int result = argon2_hash(2, 65536, 1, password.data(), password.size(), salt.data(), salt.size(), nullptr, 32, field,
                           sizeof field, Argon2_id, ARGON2_VERSION_10);
  if (result != ARGON2_OK) return false;
  // The whole field is stored, NUL padding included, so the result has the same length each time;
  // verifyPasswordArgon2 cuts the padding off again.
  encoded.assign(field, sizeof field);
  return true;
}

bool verifyPasswordArgon2(const std::string& password, const std::string& encoded) {
  std::string text = encoded.substr(0, kArgon2EncodedLength);
  text = text.c_str();  // up to the first NUL of the padded field
  return argon2id_verify(text.c_str(), password.data(), password.size()) == ARGON2_OK;
}
