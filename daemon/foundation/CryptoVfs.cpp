#include "foundation/CryptoVfs.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

namespace {

// One keystream word covers eight consecutive offsets (offset / 8); byte offset % 8 of the
// word, counted from its least significant byte, belongs to each offset.
uint64_t keystreamWord(uint64_t wordIndex) {
  // A 64-bit mixing finaliser over the word index: every offset bit changes about half of the
  // keystream bits, so neighbouring pages share no visible pattern. Cheap: two multiplies
  // per eight bytes.
  uint64_t x = wordIndex * 0x9E3779B97F4A7C15ULL + 0x6A09E667F3BCC909ULL;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  // No keystream byte may be 0: a zero byte of the word becomes 0x5A. The mask has 0x80 in
  // exactly the zero bytes (no borrow between bytes, unlike the quicker has-zero tests).
  constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t zeroBytes = ~(((x & low7) + low7) | x | low7);
  return x | ((zeroBytes >> 7) * 0x5A);
}

constexpr int kWritePiece = 8192;

// The layer keeps no state of its own per file: the file object is the unix one, and its
// method table tells which unix table to forward to. Each unix table met gets one wrapper
// table, kept for the life of the process. "unix" has only a handful of tables (one per
// locking style), so a few slots are plenty.
struct MethodSlot {
  sqlite3_io_methods methods;  // must stay first: a file's pMethods points here
  const sqlite3_io_methods* unixMethods;
};
constexpr int kSlotCount = 8;
MethodSlot gSlots[kSlotCount];
std::atomic<int> gSlotsUsed{0};
std::mutex gSlotMutex;

sqlite3_vfs* gUnixVfs = nullptr;

const sqlite3_io_methods* unixMethodsOf(sqlite3_file* file) {
  return reinterpret_cast<const MethodSlot*>(file->pMethods)->unixMethods;
}

int cryptoClose(sqlite3_file* f) { return unixMethodsOf(f)->xClose(f); }
int cryptoTruncate(sqlite3_file* f, sqlite3_int64 size) { return unixMethodsOf(f)->xTruncate(f, size); }
int cryptoSync(sqlite3_file* f, int flags) { return unixMethodsOf(f)->xSync(f, flags); }
int cryptoFileSize(sqlite3_file* f, sqlite3_int64* size) { return unixMethodsOf(f)->xFileSize(f, size); }
int cryptoLock(sqlite3_file* f, int level) { return unixMethodsOf(f)->xLock(f, level); }
int cryptoUnlock(sqlite3_file* f, int level) { return unixMethodsOf(f)->xUnlock(f, level); }
int cryptoCheckReservedLock(sqlite3_file* f, int* out) { return unixMethodsOf(f)->xCheckReservedLock(f, out); }
int cryptoFileControl(sqlite3_file* f, int op, void* arg) { return unixMethodsOf(f)->xFileControl(f, op, arg); }
int cryptoSectorSize(sqlite3_file* f) { return unixMethodsOf(f)->xSectorSize(f); }
int cryptoDeviceCharacteristics(sqlite3_file* f) { return unixMethodsOf(f)->xDeviceCharacteristics(f); }
int cryptoShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return unixMethodsOf(f)->xShmMap(f, region, size, extend, out);
}
int cryptoShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return unixMethodsOf(f)->xShmLock(f, offset, n, flags);
}
void cryptoShmBarrier(sqlite3_file* f) { unixMethodsOf(f)->xShmBarrier(f); }
int cryptoShmUnmap(sqlite3_file* f, int deleteFlag) { return unixMethodsOf(f)->xShmUnmap(f, deleteFlag); }

// Version 2 at most: SQLite then never asks for memory-mapped pages (xFetch), so every page
// passes through cryptoRead and cryptoWrite. A unix table without shared memory (version 1)
// gets a version-1 wrapper.
void fillWrapper(MethodSlot& slot, const sqlite3_io_methods* unixMethods) {
  sqlite3_io_methods m{};
  m.iVersion = unixMethods->iVersion >= 2 ? 2 : 1;
  m.xClose = cryptoClose;
  m.xRead = cryptoRead;
  m.xWrite = cryptoWrite;
  m.xTruncate = cryptoTruncate;
  m.xSync = cryptoSync;
  m.xFileSize = cryptoFileSize;
  m.xLock = cryptoLock;
  m.xUnlock = cryptoUnlock;
  m.xCheckReservedLock = cryptoCheckReservedLock;
  m.xFileControl = cryptoFileControl;
  m.xSectorSize = cryptoSectorSize;
  m.xDeviceCharacteristics = cryptoDeviceCharacteristics;
  if (m.iVersion >= 2) {
    m.xShmMap = unixMethods->xShmMap ? cryptoShmMap : nullptr;
    m.xShmLock = unixMethods->xShmLock ? cryptoShmLock : nullptr;
    m.xShmBarrier = unixMethods->xShmBarrier ? cryptoShmBarrier : nullptr;
    m.xShmUnmap = unixMethods->xShmUnmap ? cryptoShmUnmap : nullptr;
  }
  slot.methods = m;
  slot.unixMethods = unixMethods;
}

const sqlite3_io_methods* wrapperFor(const sqlite3_io_methods* unixMethods) {
  int used = gSlotsUsed.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    if (gSlots[i].unixMethods == unixMethods) return &gSlots[i].methods;
  }
  std::lock_guard<std::mutex> lock(gSlotMutex);
  used = gSlotsUsed.load(std::memory_order_relaxed);
  for (int i = 0; i < used; ++i) {
    if (gSlots[i].unixMethods == unixMethods) return &gSlots[i].methods;
  }
  if (used == kSlotCount) return nullptr;
  fillWrapper(gSlots[used], unixMethods);
  gSlotsUsed.store(used + 1, std::memory_order_release);
  return &gSlots[used].methods;
}

}  // namespace

uint8_t cryptoKeystreamByte(int64_t offset) {
  const uint64_t position = static_cast<uint64_t>(offset);
  return static_cast<uint8_t>(keystreamWord(position >> 3) >> ((position & 7) * 8));
}

void cryptoApplyKeystream(unsigned char* destination, const unsigned char* source, size_t count, int64_t offset) {
  uint64_t position = static_cast<uint64_t>(offset);
  size_t i = 0;
  // Up to the next multiple of eight byte by byte, then whole keystream words.
  while (i < count && (position & 7) != 0) {
    destination[i] = source[i] ^ cryptoKeystreamByte(static_cast<int64_t>(position));
    ++i;
    ++position;
  }
  for (; i + 8 <= count; i += 8, position += 8) {
    const uint64_t key = keystreamWord(position >> 3);
    if constexpr (std::endian::native == std::endian::little) {
      uint64_t word;
      std::memcpy(&word, source + i, 8);
      word ^= key;
      std::memcpy(destination + i, &word, 8);
    } else {
      for (int j = 0; j < 8; ++j) {
        destination[i + j] = source[i + j] ^ static_cast<unsigned char>(key >> (8 * j));
      }
    }
  }
  for (; i < count; ++i, ++position) {
    destination[i] = source[i] ^ cryptoKeystreamByte(static_cast<int64_t>(position));
  }
}

sqlite3_vfs* cryptoVfsRecord(sqlite3_vfs* unixVfs) {
  static std::once_flag once;
  static sqlite3_vfs record;
  static std::atomic<bool> built{false};
  if (!built.load(std::memory_order_acquire) && unixVfs == nullptr) return nullptr;
  std::call_once(once, [unixVfs] {
    gUnixVfs = unixVfs;
    record = *unixVfs;
    record.pNext = nullptr;
    record.zName = "crypto";
    // The unix layer sizes its own fixed path buffers by its declared maximum (512 on
    // Linux) and trusts the VFS it is handed not to exceed it: a larger value here makes
    // its temporary-file naming write past a stack buffer, and a journal path longer than
    // 512 bytes overflow one. So the layer declares exactly the unix maximum.
    record.mxPathname = unixVfs->mxPathname;
    record.pAppData = nullptr;
    record.xOpen = cryptoOpen;
    record.xGetLastError = nullptr;
    built.store(true, std::memory_order_release);
  });
  return &record;
}

int cryptoOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  const int rc = gUnixVfs->xOpen(vfs, name, file, flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  const sqlite3_io_methods* wrapper = wrapperFor(file->pMethods);
  if (wrapper == nullptr) {
    // A locking style we have no slot for: refuse rather than store the file in clear.
    file->pMethods->xClose(file);
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  file->pMethods = wrapper;
  return SQLITE_OK;
}

int cryptoWrite(sqlite3_file* file, const void* source, int count, sqlite3_int64 offset) {
  if (count < 0) return SQLITE_IOERR_WRITE;
  const sqlite3_io_methods* unixMethods = unixMethodsOf(file);
  const auto* in = static_cast<const unsigned char*>(source);
  unsigned char buffer[kWritePiece];
  if (count <= kWritePiece) {
    cryptoApplyKeystream(buffer, in, static_cast<size_t>(count), offset);
    return unixMethods->xWrite(file, buffer, count, offset);
  }
  for (int piece = 0; piece < count; piece += kWritePiece) {
    const int n = std::min(count - piece, kWritePiece);
    cryptoApplyKeystream(buffer, in + piece, static_cast<size_t>(n), offset + piece);
    const int rc = unixMethods->xWrite(file, buffer, n, offset + piece);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int cryptoRead(sqlite3_file* file, void* destination, int count, sqlite3_int64 offset) {
  const int rc = unixMethodsOf(file)->xRead(file, destination, count, offset);
  if (rc == SQLITE_OK && count > 0) {
    auto* bytes = static_cast<unsigned char*>(destination);
    cryptoApplyKeystream(bytes, bytes, static_cast<size_t>(count), offset);
  }
  return rc;
}

bool isCryptoFile(const sqlite3_file* file) {
  if (file == nullptr || file->pMethods == nullptr) return false;
  const int used = gSlotsUsed.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    if (file->pMethods == &gSlots[i].methods) return true;
  }
  return false;
}
