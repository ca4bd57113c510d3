#pragma once

#include <string>

#include <fcntl.h>

#include <ukshim/ukshim.h>

#include "kernel/support/KernelBridge.h"

// The two configuration trees, driven as the read and write system calls would drive them.
enum class Tree { Sysctl, Securityfs };

inline const char* treeName(Tree tree) { return tree == Tree::Sysctl ? "sysctl" : "securityfs"; }

// What one read or write did: its result (bytes, or a negative errno), the bytes read, and the
// file position afterwards.
struct Transfer {
  long result = 0;
  std::string data;
  long long position = 0;
};

// Whether the element file exists in the tree (path below "tirn/", as "fi/DDVC/device").
inline bool elementExists(Tree tree, const std::string& path) {
  const std::string full = "tirn/" + path;
  return tree == Tree::Sysctl ? ukshim_sysctl_find(full.c_str()) != nullptr
                              : ukshim_securityfs_find(full.c_str()) != nullptr;
}

inline int elementMode(Tree tree, const std::string& path) {
  const std::string full = "tirn/" + path;
  return tree == Tree::Sysctl ? ukshim_sysctl_mode(full.c_str()) : ukshim_securityfs_mode(full.c_str());
}

// One transfer at `position`; `user` is the caller's buffer (a faulting one when asked for).
inline Transfer transferElement(Tree tree, const std::string& path, bool write, void* user, size_t count,
                                long long position) {
  const std::string full = "tirn/" + path;
  Transfer done;
  if (tree == Tree::Sysctl) {
    ctl_table* table = ukshim_sysctl_find(full.c_str());
    if (!table) {
      done.result = -2;
      return done;
    }
    size_t length = count;
    done.position = position;
    const int rc = ukshim_sysctl_call(table, write ? 1 : 0, user, &length, &done.position);
    done.result = rc < 0 ? rc : static_cast<long>(length);
  } else {
    dentry* entry = ukshim_securityfs_find(full.c_str());
    if (!entry) {
      done.result = -2;
      return done;
    }
    int error = 0;
    file* opened = ukshim_file_open(entry, write ? O_WRONLY : O_RDONLY, &error);
    if (!opened) {
      done.result = error;
      return done;
    }
    ukshim_file_set_position(opened, position);
    done.result = write ? ukshim_file_write(opened, user, count) : ukshim_file_read(opened, user, count);
    done.position = ukshim_file_position(opened);
    ukshim_file_close(opened);
  }
  if (!write && done.result > 0) done.data.assign(static_cast<const char*>(user), static_cast<size_t>(done.result));
  return done;
}

inline Transfer readElement(Tree tree, const std::string& path, size_t count, long long position = 0) {
  std::string buffer(count, '\0');
  return transferElement(tree, path, false, buffer.data(), count, position);
}

inline Transfer writeElement(Tree tree, const std::string& path, std::string text, long long position = 0) {
  return transferElement(tree, path, true, text.data(), text.size(), position);
}
