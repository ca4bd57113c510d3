/*
 * Gives C++ callable views of C records made of function pointers. A caller gets a record from one
 * of the bridgeNew functions, calls its slots with the record's `object` as `self`, and finishes
 * with `release`. The records are the module's own, seen through another type, so the order and
 * signatures of the slots here must follow the interface headers exactly.
 */
#pragma once

/* The information objects of tirn_linux for the C++ tests, made through the factories that
 * TIRN_Portability hands out (so the module must be loaded). Mirrors of the interface records,
 * `release` for `delete`, as in PlatformBridge.h. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dentry;
struct file;
struct uts_namespace;
struct vfsmount;

/* These numbers reach the factories unconverted as the `operation` argument, so they must agree
   with the values of EFilesystemOperation. */
enum { BridgeOpen = 1, BridgeClose = 2, BridgeExec = 3, BridgeMount = 4, BridgeUmount = 5 };

/* Stands for IFileInfo slot by slot. Inserting or moving a member here alone would make a call
   land in a different function, possibly with other arguments; change both records together and
   keep the assertions in InformationBridge.c in step. */
typedef struct BridgeFileInfo {
  void (*get)(void *self);
  int (*operation)(void *self);
  const char *(*filename)(void *self);
  int (*flags)(void *self);
  int (*mode)(void *self);
  unsigned long (*inode)(void *self);
  bool (*isWritable)(void *self);
  unsigned int (*isWritableAnywhere)(void *self);
  uint64_t (*device)(void *self);
  uint32_t (*deviceMajor)(void *self);
  uint32_t (*deviceMinor)(void *self);
  const char *(*deviceName)(void *self);
  const char *(*fsType)(void *self);
  /* Answers through its two pointer parameters as well as its result, unlike the other slots,
     which take just `self`. */
  bool (*fsObjects)(void *self, struct dentry **dentry, struct vfsmount **mnt);
  bool (*isDeleted)(void *self);
  bool (*isNonRootNamespace)(void *self);
  bool (*isInProcessNamespace)(void *self);
  /* The pointer to pass as `self`; it need not be the address of the record. */
  void *object;
  void (*release)(void *self);
} BridgeFileInfo;

/* Stands for IFilesystemInfo under the same layout rule. `propagationCount` is the last slot
   before `object`, so checking its offset also catches a shift among the slots ahead of it. */
typedef struct BridgeFilesystemInfo {
  void (*get)(void *self);
  int (*operation)(void *self);
  const char *(*deviceName)(void *self);
  const char *(*mountPoint)(void *self);
  const char *(*type)(void *self);
  uint64_t (*device)(void *self);
  uint32_t (*deviceMajor)(void *self);
  uint32_t (*deviceMinor)(void *self);
  int (*propagationCount)(void *self);
  void *object;
  void (*release)(void *self);
} BridgeFilesystemInfo;

typedef struct BridgePersonality {
  void (*get)(void *self);
  uint32_t (*uid)(void *self);
  uint32_t (*euid)(void *self);
  uint32_t (*fsuid)(void *self);
  uint32_t (*gid)(void *self);
  uint32_t (*egid)(void *self);
  void *object;
  void (*release)(void *self);
} BridgePersonality;

/* Stands for IThreadInfo. The slots differ in return type, so a swapped pair would also misread
   the returned value, such as a pointer taken for a number. */
typedef struct BridgeThreadInfo {
  void (*get)(void *self);
  int (*processId)(void *self);
  int (*threadId)(void *self);
  unsigned long (*environmentSize)(void *self);
  const char *(*environment)(void *self);
  unsigned long (*controllingTTY)(void *self);
  const char *(*rootDir)(void *self);
  struct uts_namespace *(*utsNamespace)(void *self);
  void *object;
  void (*release)(void *self);
} BridgeThreadInfo;

BridgeFileInfo *bridgeNewFileInfo(int operation, const char *name, int flags, int mode);
BridgeFileInfo *bridgeNewFileInfoFromFd(int operation, int fd);
BridgeFileInfo *bridgeNewFileInfoFromFile(int operation, struct file *file);
/* The same file as seen without its mount. */
BridgeFileInfo *bridgeNewFileInfoFromFileWithoutMount(int operation, struct file *file);
BridgeFileInfo *bridgeNewFileInfoFromDirectoryEntry(int operation, struct dentry *dentry, struct vfsmount *mnt,
                                                    int flags, int mode);
/* From the dentry's inode; a NULL dentry passes no inode. */
BridgeFileInfo *bridgeNewFileInfoFromInode(int operation, struct dentry *dentry, int flags);
BridgeFilesystemInfo *bridgeNewFilesystemInfo(int operation, const char *deviceName, const char *directoryName,
                                              const char *type);
BridgePersonality *bridgeNewPersonality(void);
BridgeThreadInfo *bridgeNewThreadInfo(void);

#ifdef __cplusplus
}
#endif
