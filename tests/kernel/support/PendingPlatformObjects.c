/* The platform module hands out information objects and two factories that are not written yet.
 * These stand-ins let it load and link: the information constructors make nothing, the
 * factories are empty singletons. Each goes when its real object arrives. */
#include "ifaces/platform.h"
#include "components/services/linux_filesystem_impl/linux_fileinfo.h"
#include "components/services/linux_filesystem_impl/linux_filesysteminfo.h"
#include "components/services/linux_personality_impl/linux_personality_factoryimpl.h"
#include "components/services/linux_processandthread_impl/linux_processandthread_factoryimpl.h"

IFileInfo *newLinuxFileInfo(EFilesystemOperation operation, const char *name, int flags, int mode) { return NULL; }
IFileInfo *newLinuxFileInfoFromFd(EFilesystemOperation operation, int fd) { return NULL; }
IFileInfo *newLinuxFileInfoFromFile(EFilesystemOperation operation, struct file *file) { return NULL; }
IFileInfo *newLinuxFileInfoFromDirectoryEntry(EFilesystemOperation operation, struct dentry *dentry,
                                              struct vfsmount *mnt, int flags, int mode)
{
    return NULL;
}
IFileInfo *newLinuxFileInfoFromInode(EFilesystemOperation operation, struct inode *inode, int flags) { return NULL; }
IFilesystemInfo *newLinuxFilesystemInfo(EFilesystemOperation operation, const char *deviceName,
                                        const char *directoryName, const char *type)
{
    return NULL;
}

static void pendingFactoryDelete(void *self) { (void)self; }

static IPersonalityFactory pendingPersonalityFactory = { .object = &pendingPersonalityFactory, .delete = pendingFactoryDelete };
static IThreadAndProcessFactory pendingThreadFactory = { .object = &pendingThreadFactory, .delete = pendingFactoryDelete };

IPersonalityFactory *newLinuxPersonalityFactoryImpl(void) { return &pendingPersonalityFactory; }
IThreadAndProcessFactory *newLinuxThreadAndProcessFactoryImpl(void) { return &pendingThreadFactory; }
