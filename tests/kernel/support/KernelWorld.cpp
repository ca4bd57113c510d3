/*
 * Builds a small machine of filesystems, mounts, namespaces and tasks for a test, and checks on
 * the way out that the code under test gave everything back. The constructor notes the live
 * allocations first; the destructor compares against that figure before it tears the world down. A
 * test must therefore release its objects and close its files before the KernelWorld is destroyed.
 */
#include "kernel/support/KernelWorld.h"

#include <gtest/gtest.h>

namespace {
// File type bits of a mode, combined with permissions: kReg | 0755 is 0100755.
constexpr unsigned kDir = 0040000, kReg = 0100000;
}

KernelWorld::KernelWorld(bool withInit) {
  liveBefore = ukshim_live_allocations();
  ukshim_log_clear();
  rootSb = ukshim_sb_new("ext4", 0);
  rootMnt = ukshim_mount_new(rootSb, "/dev/sda1");
  root = ukshim_mount_root(rootMnt);
  etc = ukshim_vfs_create(root, "etc", kDir | 0755, 0);
  passwd = file(etc, "passwd", "root:x:0:0::/root:/bin/sh\n");
  bin = ukshim_vfs_create(root, "bin", kDir | 0755, 0);
  prog = file(bin, "prog", "\177ELF", kReg | 0755);
  ukshim_vfs_symlink(bin, "sh", "prog");
  // The two links point at each other, so resolving either one never reaches a file.
  ukshim_vfs_symlink(root, "loop1", "/loop2");
  ukshim_vfs_symlink(root, "loop2", "/loop1");
  tmp = ukshim_vfs_create(root, "tmp", kDir | 0777, 0);
  home = ukshim_vfs_create(root, "home", kDir | 0755, 0);
  homeSb = ukshim_sb_new("xfs", 0);
  homeMnt = ukshim_mount_new(homeSb, "/dev/sdb1");
  user = ukshim_vfs_create(ukshim_mount_root(homeMnt), "user", kDir | 0755, 1000);
  notes = file(user, "notes.txt", "private", kReg | 0600, 1000);
  initNs = ukshim_namespace_new(rootMnt);
  ukshim_mount_attach(homeMnt, rootMnt, home);
  initUts = ukshim_uts_new("host");
  if (withInit) init = ukshim_task_new(1, initNs, initUts, 0, 1);

  // This mount is not attached below `root`: `report` belongs to a separate tree with its own
  // namespace and host name, where task 200 lives.
  otherMnt = ukshim_mount_new(ukshim_sb_new("ext4", 0), "/dev/sdc1");
  srv = ukshim_vfs_create(ukshim_mount_root(otherMnt), "srv", kDir | 0755, 0);
  report = file(srv, "report.txt", "quarterly");
  otherNs = ukshim_namespace_new(otherMnt);
  otherUts = ukshim_uts_new("container");
  contained = ukshim_task_new(200, otherNs, otherUts, 0, 1);
  ukshim_set_current(init);
}

KernelWorld::~KernelWorld() {
  ukshim_set_current(nullptr);
  EXPECT_EQ(ukshim_vfs_references(), 0) << "references taken and not given back";
  EXPECT_EQ(ukshim_open_file_count(), 0) << "files left open";
  EXPECT_EQ(ukshim_live_allocations(), liveBefore) << "module memory not freed";
  // Comes after the three checks, so that the reset cannot hide a reference or file left behind.
  ukshim_vfs_reset();
  ukshim_uts_free(initUts);
  ukshim_uts_free(otherUts);
}

struct dentry* KernelWorld::file(struct dentry* dir, const char* name, const std::string& text, unsigned mode,
                                 unsigned uid) {
  struct dentry* dentry = ukshim_vfs_create(dir, name, mode, uid);
  ukshim_vfs_set_data(dentry, text.data(), text.size());
  return dentry;
}

// Joins the records in order, each as its level in angle brackets and then its text, with no
// separator added between them.
std::string kernelLog() {
  std::string log;
  for (size_t i = 0; i < ukshim_log_count(); ++i) {
    log += '<';
    log += ukshim_log_level(i);
    log += '>';
    log += ukshim_log_text(i);
  }
  return log;
}
