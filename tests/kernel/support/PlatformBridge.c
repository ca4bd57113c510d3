/*
 * Lets C++ tests reach the platform objects and path helpers of tirn_linux by casting interface
 * records to their mirrors and wrapping the helpers in plain functions. Objects come from the
 * constructors directly or through the exported portability table, which needs the module loaded.
 * Text results are copied into the caller's buffer before the working buffer is freed. The mount
 * walk reports through one static record, so walks must not overlap.
 */
#include <stdlib.h>
#include <string.h>

#include <linux/err.h>
#include <linux/fs.h>
#include <linux/fs_struct.h>
#include <linux/sched.h>

#include "ifaces/app_ctrl.h"
#include "ifaces/platform.h"
#include "components/services/linux_filesystem_impl/linux_file.h"
#include "components/services/linux_filesystem_impl/linux_filesystem_factoryimpl.h"
#include "components/services/linux_filesystem_impl/linux_systemroot.h"
#include "platforms/linux/glue.h"
#include "platforms/linux/vfs_mount.h"

#include <ukshim/ukshim.h>

#include "kernel/support/PlatformBridge.h"
#include "kernel/support/Portability.h"

/* Equal sizes catch a slot added or dropped, and the offsets pin the places named. Two slots
   swapped between those places would change neither, so the order there must be kept by hand. */
_Static_assert(sizeof(BridgeFile) == sizeof(IFile), "IFile mirror");
SAME_SLOT(BridgeFile, IFile, get, get);
SAME_SLOT(BridgeFile, IFile, truncate, truncate);
SAME_SLOT(BridgeFile, IFile, object, object);
SAME_SLOT(BridgeFile, IFile, delete, release);
_Static_assert(sizeof(BridgeSystemRoot) == sizeof(ISystemRoot), "ISystemRoot mirror");
SAME_SLOT(BridgeSystemRoot, ISystemRoot, object, object);
SAME_SLOT(BridgeSystemRoot, ISystemRoot, delete, release);

BridgeFile *bridgeNewFile(void) { return (BridgeFile *)newLinuxFile(); }
BridgeFile *bridgeCloneFile(struct file *file) { return (BridgeFile *)cloneLinuxFile(file); }
BridgeSystemRoot *bridgeNewSystemRoot(void) { return (BridgeSystemRoot *)newLinuxSystemRoot(); }

BridgeFile *bridgeFactoryNewFile(void) {
  /* Call with tirn_linux loaded, as the table is NULL otherwise. */
  IFilesystemFactory *factory = bridgePortability()->filesystemFactory();
  return (BridgeFile *)factory->newFile(factory->object);
}

BridgeSystemRoot *bridgePortabilitySystemRootObject(void) {
  const IPortabilityApplicationControl *table = bridgePortability();
  return table ? (BridgeSystemRoot *)table->systemRoot() : NULL;
}

/* Returns 1 for a text and 0 for NULL. strncpy leaves a text that is too long without an end, so
   the last byte is set by hand: an `outSize` of 8 keeps seven characters. `outSize` must be at
   least 1. */
static int copyOut(const char *text, char *out, size_t outSize) {
  out[0] = '\0';
  if (!text) return 0;
  strncpy(out, text, outSize - 1);
  out[outSize - 1] = '\0';
  return 1;
}

int bridgeDPath(struct dentry *dentry, struct vfsmount *mnt, struct dentry *root, struct vfsmount *rootMnt, int buflen,
                char *out, size_t outSize, bool *nonroot) {
  char *buffer = malloc((size_t)buflen);
  /* The path can lie inside `buffer`, so it is copied out before the free. */
  int found = copyOut(tirn__d_path(dentry, mnt, root, rootMnt, buffer, buflen, nonroot), out, outSize);
  free(buffer);
  return found;
}

int bridgeNamespacePath(struct dentry *dentry, struct vfsmount *mnt, struct dentry *root, struct vfsmount *rootMnt,
                        char *out, size_t outSize, bool *nonroot, bool *inProcessNamespace) {
  char *buffer = tirn_alloc_path();
  int found =
      copyOut(tirn__d_namespace_path(dentry, mnt, root, rootMnt, buffer, TIRN_PATH_SIZE, nonroot, inProcessNamespace),
              out, outSize);
  tirn_free_path(buffer);
  return found;
}

int bridgeCountPropagationPoints(struct vfsmount *mnt) { return countPropagationPoints(mnt); }

/* The walk's callback takes no context argument, so its settings and results pass through here. */
static struct {
  int stopAt, answer, capacity, count;
  struct vfsmount **visited;
} walkState;

static int recordMount(struct vfsmount *mnt, unsigned long flags, bool last) {
  /* Visits beyond the capacity are still counted, so the count can exceed the number of mounts
     stored. */
  if (walkState.count < walkState.capacity) walkState.visited[walkState.count] = mnt;
  ++walkState.count;
  /* The count is raised first: with `stopAt` 3 and `answer` 7, visits one and two give 0 and the
     third gives 7. */
  return walkState.count == walkState.stopAt ? walkState.answer : 0;
}

int bridgeIterateFilesystems(struct vfsmount *root, int stopAt, int answer, struct vfsmount **visited, int capacity,
                             int *count) {
  int result;
  walkState.stopAt = stopAt;
  walkState.answer = answer;
  walkState.capacity = capacity;
  walkState.count = 0;
  walkState.visited = visited;
  result = iterateFilesystems(root, recordMount);
  *count = walkState.count;
  return result;
}

void bridgeMountTreeLock(unsigned *seq) { tirn_vfsmount_lock(seq); }
bool bridgeMountTreeUnlock(unsigned *seq) { return tirn_vfsmount_unlock(seq); }
struct vfsmount *bridgeGetParent(struct vfsmount *mnt) {
  return getParent(mnt);
}
struct vfsmount *bridgeGetNamespaceRoot(struct vfsmount *mnt) {
  return getNamespaceRoot(mnt);
}
const char *bridgeGetDeviceName(struct vfsmount *mnt) { return getDeviceName(mnt); }
struct dentry *bridgeGetVfsMountPoint(struct vfsmount *mnt) {
  return getVfsMountPoint(mnt);
}

void bridgeRootAndPwd(struct task_struct *task, struct dentry **root, struct dentry **pwd, int *refsWhileHeld) {
  struct path rootPath, pwdPath;
  tirn_get_fs_root_and_pwd(task->fs, &rootPath, &pwdPath);
  *root = rootPath.dentry;
  *pwd = pwdPath.dentry;
  *refsWhileHeld = ukshim_vfs_dentry_count(rootPath.dentry);
  /* The count was read before these puts. After them the dentries handed back are kept alive by
     the task's own references, not by this call. */
  path_put(&pwdPath);
  path_put(&rootPath);
}
