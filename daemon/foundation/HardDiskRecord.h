#pragma once

#include <cstddef>
#include <mutex>
#include <string>

// One block device: the trimmed first lines of its sysfs attributes "serial", "model" and
// "vendor", each cut to 1023 bytes and always NUL-terminated.
struct HardDiskRecord {
  char serial[1024];
  char model[1024];
  char vendor[1024];
};

constexpr size_t kHardDiskSlots = 16;

// The process-wide table of block devices, zero at start. A scan writes slots 0 to n-1 for the
// first n devices it finds (at most 16, the root file system's device in slot 0); slots behind
// them keep what an earlier scan wrote. Read and written only under HardDiskMutex.
extern HardDiskRecord HardDisk[kHardDiskSlots];
extern std::mutex HardDiskMutex;

// Refills HardDisk under HardDiskMutex.
void scanHardDisks();
// The same for a caller that already holds HardDiskMutex.
void scanHardDisksLocked();

// Device text of the first /proc/mounts entry mounted on "/" that is not "rootfs"; empty when none.
std::string findRootDevice();

// True when /sys/block/<name>/device exists (not followed).
bool hasDeviceEntry(const std::string& name);

// Trimmed first line of /sys/block/<name>/device/<attribute>; empty when it can't be opened.
std::string readBlockDeviceAttribute(const std::string& name, const std::string& attribute);

// Copies the device's "model", "serial" and "vendor" attributes into the record.
void fillHardDiskRecord(HardDiskRecord& record, const std::string& name);

// Exchanges the whole contents of two records.
void swapHardDiskRecords(HardDiskRecord& first, HardDiskRecord& second);
