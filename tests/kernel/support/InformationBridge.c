/*
 * Makes information objects through the factories of TIRN_Portability and hands them to C++ under
 * mirror types. Control runs from a bridge function through bridgePortability() to a factory slot,
 * which gets the factory's own `object` as its first argument. The record that comes back is cast,
 * not converted, so the assertions on the layout have to hold for a call through a mirror to reach
 * the right slot.
 */
#include <linux/fs.h>

#include "ifaces/app_ctrl.h"

#include <ukshim/ukshim.h>

#include "kernel/support/InformationBridge.h"
#include "kernel/support/Portability.h"

/* Equal sizes catch a slot added on one side, but two swapped pointer slots leave the size
   unchanged, which is why named slots are compared as well. */
_Static_assert(sizeof(BridgeFileInfo) == sizeof(IFileInfo), "IFileInfo mirror");
SAME_SLOT(BridgeFileInfo, IFileInfo, isDeleted, isDeleted);
SAME_SLOT(BridgeFileInfo, IFileInfo, object, object);
SAME_SLOT(BridgeFileInfo, IFileInfo, delete, release);
_Static_assert(sizeof(BridgeFilesystemInfo) == sizeof(IFilesystemInfo), "IFilesystemInfo mirror");
SAME_SLOT(BridgeFilesystemInfo, IFilesystemInfo, propagationCount, propagationCount);
SAME_SLOT(BridgeFilesystemInfo, IFilesystemInfo, delete, release);
_Static_assert(sizeof(BridgePersonality) == sizeof(IPersonality), "IPersonality mirror");
SAME_SLOT(BridgePersonality, IPersonality, egid, egid);
SAME_SLOT(BridgePersonality, IPersonality, delete, release);
_Static_assert(sizeof(BridgeThreadInfo) == sizeof(IThreadInfo), "IThreadInfo mirror");
SAME_SLOT(BridgeThreadInfo, IThreadInfo, rootDir, rootDir);
SAME_SLOT(BridgeThreadInfo, IThreadInfo, delete, release);
/* C++ hands over and receives an operation as a plain int, so the enum must be no wider or
   narrower. */
_Static_assert(sizeof(EFilesystemOperation) == sizeof(int), "operations pass as int");

/* Asks for the table on each use instead of keeping it, as the module can be loaded and unloaded
   between tests. The table is dereferenced at once, so the module has to be loaded by then. */
static IFilesystemFactory *files(void) { return bridgePortability()->filesystemFactory(); }

BridgeFileInfo *bridgeNewFileInfo(int operation, const char *name, int flags, int mode) {
  return (BridgeFileInfo *)files()->newFileInfo(files()->object, operation, name, flags, mode);
}

BridgeFileInfo *bridgeNewFileInfoFromFd(int operation, int fd) {
  return (BridgeFileInfo *)files()->newFileInfoFromFd(files()->object, operation, fd);
}

BridgeFileInfo *bridgeNewFileInfoFromFile(int operation, struct file *file) {
  return (BridgeFileInfo *)files()->newFileInfoFromFile(files()->object, operation, file);
}

BridgeFileInfo *bridgeNewFileInfoFromFileWithoutMount(int operation, struct file *file) {
  /* Clearing the mount in a copy leaves the caller's file as it was; the dentry and the other
     members stay the same. The copy ends with this call. */
  struct file copy = *file;
  copy.f_path.mnt = NULL;
  return bridgeNewFileInfoFromFile(operation, &copy);
}

BridgeFileInfo *bridgeNewFileInfoFromDirectoryEntry(int operation, struct dentry *dentry, struct vfsmount *mnt,
                                                    int flags, int mode) {
  return (BridgeFileInfo *)files()->newFileInfoFromDirectoryEntry(files()->object, operation, dentry, mnt, flags, mode);
}

BridgeFileInfo *bridgeNewFileInfoFromInode(int operation, struct dentry *dentry, int flags) {
  return (BridgeFileInfo *)files()->newFileInfoFromInode(files()->object, operation, dentry ? dentry->d_inode : NULL,
                                                         flags);
}

BridgeFilesystemInfo *bridgeNewFilesystemInfo(int operation, const char *deviceName, const char *directoryName,
                                              const char *type) {
  return (BridgeFilesystemInfo *)files()->newFilesystemInfo(files()->object, operation, deviceName, directoryName,
                                                            type);
}

BridgePersonality *bridgeNewPersonality(void) {
  IPersonalityFactory *factory = bridgePortability()->personalityFactory();
  return (BridgePersonality *)factory->newPersonality(factory->object);
}

BridgeThreadInfo *bridgeNewThreadInfo(void) {
  IThreadAndProcessFactory *factory = bridgePortability()->threadandprocessFactory();
  return (BridgeThreadInfo *)factory->newThreadInfo(factory->object);
}
