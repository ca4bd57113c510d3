/*
 * Fills a shared table with the model, serial and vendor of the machine's disks, as sysfs shows
 * them. A scan lists the block devices, keeps those with a device entry and then reads the three
 * attributes of each into its slot. scanHardDisks takes the mutex around all of this, while
 * scanHardDisksLocked relies on a caller that already holds it.
 */
#include "foundation/HardDiskRecord.h"

#include "foundation/Log.h"
#include "foundation/Portability.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemRoot.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mntent.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

// Guarded by HardDiskMutex, which a scan holds while it writes.
HardDiskRecord HardDisk[kHardDiskSlots] = {};
std::mutex HardDiskMutex;

namespace {

// Enough for any real machine; a directory listing longer than this is not believed.
constexpr size_t kMaxBlockDevices = 4096;

void copyField(char (&field)[1024], const std::string& text) {
  // Text is cut to 1023 bytes and the rest of the field is zeroed, so it always ends in a NUL and
  // nothing of a longer earlier value remains.
  size_t length = std::min(text.size(), sizeof field - 1);
  std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, sizeof field - length);
}

}  // namespace

std::string findRootDevice() {
  std::FILE* table = setmntent(systemPath("/proc/mounts").c_str(), "r");
  if (table == nullptr) return {};
  std::string device;
  struct mntent entry {};
  std::vector<char> buffer(16384);
  while (getmntent_r(table, &entry, buffer.data(), static_cast<int>(buffer.size())) != nullptr) {
    // An early "rootfs" entry can also be mounted on "/"; it names no device, so the search goes
    // on to the next match.
    if (std::strcmp(entry.mnt_dir, "/") == 0 && std::strcmp(entry.mnt_fsname, "rootfs") != 0) {
      device = entry.mnt_fsname;
      break;
    }
  }
  endmntent(table);
  return device;
}

bool hasDeviceEntry(const std::string& name) {
  struct stat info {};
  // Virtual devices such as loop devices have no such entry, which keeps them out of the table.
  return lstat(systemPath("/sys/block/" + name + "/device").c_str(), &info) == 0;
}

std::string readBlockDeviceAttribute(const std::string& name, const std::string& attribute) {
  std::string line = readFirstLine(systemPath("/sys/block/" + name + "/device/" + attribute));
  trimInPlace(line);
  return line;
}

void fillHardDiskRecord(HardDiskRecord& record, const std::string& name) {
  copyField(record.model, readBlockDeviceAttribute(name, "model"));
  copyField(record.serial, readBlockDeviceAttribute(name, "serial"));
  copyField(record.vendor, readBlockDeviceAttribute(name, "vendor"));
}

void swapHardDiskRecords(HardDiskRecord& first, HardDiskRecord& second) { std::swap(first, second); }

void scanHardDisksLocked() {
  std::string rootDevice = findRootDevice();
  DIR* dir = opendir(systemPath("/sys/block").c_str());
  if (dir == nullptr) {
    // The table keeps its previous contents in this case.
    std::fprintf(stderr, "%s | ERROR | Failed to open /sys/block\n\n", logTimestamp());
    return;
  }
  std::vector<std::string> names;
  size_t rootIndex = 0;
  bool rootFound = false;
  while (dirent* entry = readdir(dir)) {
    if (names.size() >= kMaxBlockDevices) break;
    std::string name = entry->d_name;
    if (!hasDeviceEntry(name)) continue;
    names.push_back(name);
    if (startsWith(rootDevice, name)) {
      rootIndex = names.size() - 1;
      rootFound = true;
    }
  }
  closedir(dir);
  // The root device goes to slot 0 even when the listing put it behind the sixteenth slot.
  if (rootFound && rootIndex != 0) std::swap(names[0], names[rootIndex]);
  // Stops at whichever ends first, the names or the slots; devices beyond the last slot are left
  // out.
  for (size_t slot = 0; slot < names.size() && slot < kHardDiskSlots; ++slot)
    fillHardDiskRecord(HardDisk[slot], names[slot]);
}

void scanHardDisks() {
  std::lock_guard<std::mutex> lock(HardDiskMutex);
  scanHardDisksLocked();
}
