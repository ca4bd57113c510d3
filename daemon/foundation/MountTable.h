#pragma once

#include <memory>
#include <string>
#include <vector>

// One line of the mount table, decoded as getmntent_r decodes it.
struct MountEntry {
  std::string directory;
  std::string device;
  std::string type;
};

// Two readings of the same table text, both in file order.
struct MountTable {
  // The lines as getmntent_r decodes them.
  std::vector<MountEntry> entries;
  // The plain reading: the second white-space separated field of each line that has two,
  // neither unescaped nor checked, decoded from UTF-8 (fields that decode to nothing are left
  // out), from the table's first 16 MiB.
  std::vector<std::wstring> plainMountPoints;
};

// The table systemPath("/proc/mounts") as a shared snapshot that callers may keep and walk
// without a lock; null when the table can't be opened.
//
// Reading the table makes the kernel format every mount, which is the main cost when a scan
// asks for it once per detection; so the parsed table is kept and read again only when it
// changed. For the real table that is the kernel's change signal on an open descriptor (it
// covers mounts, unmounts and moves in the mount namespace), plus a check that the process is
// still in the namespace the descriptor was opened in. A table under a test prefix is read
// every time and only parsed again when its bytes differ.
std::shared_ptr<const MountTable> currentMountTable();
