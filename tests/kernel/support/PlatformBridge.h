#pragma once

/* The platform objects and path helpers of tirn_linux, for the C++ tests. The interface records
 * have a slot named `delete`, which C++ cannot spell, so the tests see them through mirrors with
 * the same slots in the same places (checked in PlatformBridge.c), `release` for `delete`. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dentry;
struct file;
struct task_struct;
struct uts_namespace;
struct vfsmount;

typedef struct BridgeFile {
  void (*get)(void *self);
  int (*open)(void *self, const char *name, int flags, bool checkPermissions);
  int (*openDentry)(void *self, struct dentry *dentry, struct vfsmount *mnt, int flags, bool checkPermissions);
  int (*openExec)(void *self, const char *name);
  bool (*isOpen)(void *self);
  bool (*isWritable)(void *self);
  int (*close)(void *self);
  int64_t (*length)(void *self);
  int64_t (*seek)(void *self, int64_t offset, int whence);
  int64_t (*read)(void *self, void *buffer, size_t count);
  int64_t (*write)(void *self, const void *buffer, size_t count);
  int (*unlink)(void *self);
  int (*truncate)(void *self, int64_t length);
  void *object;
  void (*release)(void *self);
} BridgeFile;

typedef struct BridgeSystemRoot {
  struct dentry *(*directoryEntry)(void *self);
  struct vfsmount *(*mountPoint)(void *self);
  struct uts_namespace *(*utsNamespace)(void *self);
  void *object;
  void (*release)(void *self);
} BridgeSystemRoot;

BridgeFile *bridgeNewFile(void);
BridgeFile *bridgeCloneFile(struct file *file);
/* newFile through the filesystem factory as TIRN_Portability hands it out. */
BridgeFile *bridgeFactoryNewFile(void);
BridgeSystemRoot *bridgeNewSystemRoot(void);
/* The system root tirn_linux made at load, through TIRN_Portability. */
BridgeSystemRoot *bridgePortabilitySystemRootObject(void);

/* tirn__d_path and tirn__d_namespace_path into a buffer of `buflen` bytes; the text (copied to
 * `out`) or an empty `out` and 0 for none. Flags are asked for only when the pointer is given. */
int bridgeDPath(struct dentry *dentry, struct vfsmount *mnt, struct dentry *root, struct vfsmount *rootMnt, int buflen,
                char *out, size_t outSize, bool *nonroot);
int bridgeNamespacePath(struct dentry *dentry, struct vfsmount *mnt, struct dentry *root, struct vfsmount *rootMnt,
                        char *out, size_t outSize, bool *nonroot, bool *inProcessNamespace);

int bridgeCountPropagationPoints(struct vfsmount *mnt);
/* Walks from `root` recording each mount visited (at most `capacity`); the callback answers
 * `answer` on visit number `stopAt` (1-based; 0 never) and 0 otherwise. Returns the walk's
 * result. */
int bridgeIterateFilesystems(struct vfsmount *root, int stopAt, int answer, struct vfsmount **visited, int capacity,
                             int *count);
void bridgeMountTreeLock(unsigned *seq);
bool bridgeMountTreeUnlock(unsigned *seq);
/* The parent, namespace root, device name and mount point as the helpers read them. */
struct vfsmount *bridgeGetParent(struct vfsmount *mnt);
struct vfsmount *bridgeGetNamespaceRoot(struct vfsmount *mnt);
const char *bridgeGetDeviceName(struct vfsmount *mnt);
struct dentry *bridgeGetVfsMountPoint(struct vfsmount *mnt);
/* tirn_get_fs_root_and_pwd of the task's context; the references are dropped again before
 * returning, after `refsWhileHeld` records what the root dentry's count was meanwhile. */
void bridgeRootAndPwd(struct task_struct *task, struct dentry **root, struct dentry **pwd, int *refsWhileHeld);

#ifdef __cplusplus
}
#endif
