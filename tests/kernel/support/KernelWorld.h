#pragma once

// A small machine for the platform objects: an initial mount namespace with pid 1, a second
// namespace with a task of its own, a few files, and the checks every test ends with: each
// reference taken given back, each file closed, each block freed.

#include <string>

#include <ukshim/ukshim.h>

struct KernelWorld {
  // Initial namespace: "/" (ext4 on /dev/sda1) with /etc/passwd, /bin/prog (0755), /bin/sh ->
  // prog, /loop1 <-> /loop2, /tmp (0777) and /home, on which "/dev/sdb1" is mounted holding
  // /home/user/notes.txt (owned by uid 1000, mode 0600).
  struct super_block* rootSb = nullptr;
  struct vfsmount* rootMnt = nullptr;
  struct dentry* root = nullptr;
  struct dentry* etc = nullptr;
  struct dentry* passwd = nullptr;
  struct dentry* bin = nullptr;
  struct dentry* prog = nullptr;
  struct dentry* tmp = nullptr;
  struct dentry* home = nullptr;
  struct super_block* homeSb = nullptr;
  struct vfsmount* homeMnt = nullptr;
  struct dentry* user = nullptr;
  struct dentry* notes = nullptr;
  struct mnt_namespace* initNs = nullptr;
  struct uts_namespace* initUts = nullptr;
  struct task_struct* init = nullptr;  // pid 1, root, the current task of the test's thread

  // A second namespace with a tree of its own: /srv/report.txt and /srv.
  struct vfsmount* otherMnt = nullptr;
  struct dentry* srv = nullptr;
  struct dentry* report = nullptr;
  struct mnt_namespace* otherNs = nullptr;
  struct uts_namespace* otherUts = nullptr;
  struct task_struct* contained = nullptr;  // pid 200 inside it

  long liveBefore = 0;

  // withInit false leaves pid 1 out.
  explicit KernelWorld(bool withInit = true);
  ~KernelWorld();
  KernelWorld(const KernelWorld&) = delete;
  KernelWorld& operator=(const KernelWorld&) = delete;

  // A regular file in `dir` with this text.
  struct dentry* file(struct dentry* dir, const char* name, const std::string& text, unsigned mode = 0100644,
                      unsigned uid = 0);
};

// The log since the last clear, one "<level>text" entry per line.
std::string kernelLog();
