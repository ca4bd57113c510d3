/* The interceptor core's one entry for file objects and file information. */
#include "components/services/linux_filesystem_impl/linux_file.h"
#include "components/services/linux_filesystem_impl/linux_fileinfo.h"
#include "components/services/linux_filesystem_impl/linux_filesystem_factoryimpl.h"
#include "components/services/linux_filesystem_impl/linux_filesysteminfo.h"

/* The factory holds no state beyond its method table, so the methods below ignore `self` and pass
   their arguments straight to the constructors. */
typedef struct LinuxFilesystemFactoryImpl {
    IFilesystemFactory i_IFilesystemFactory;
    /* Typed twin of the interface's `delete`, which takes a `void *`; both end in the same
       function. */
    void (*delete)(struct LinuxFilesystemFactoryImpl *self);
} LinuxFilesystemFactoryImpl;

static IFile *factoryNewFile(void *self) { return newLinuxFile(); }
/* The source is the kernel's own `struct file`, not an existing `IFile`. */
static IFile *factoryCloneFile(void *self, struct file *file) { return cloneLinuxFile(file); }

/* A NULL from the constructor reaches the caller unchanged, here and in the other information
   methods, so callers must test the result. */
static IFileInfo *factoryNewFileInfo(void *self, EFilesystemOperation operation, const char *name,
                                     int flags, int mode)
{
    return newLinuxFileInfo(operation, name, flags, mode);
}

static IFileInfo *factoryNewFileInfoFromFd(void *self, EFilesystemOperation operation, int fd)
{
    return newLinuxFileInfoFromFd(operation, fd);
}

static IFileInfo *factoryNewFileInfoFromFile(void *self, EFilesystemOperation operation,
                                             struct file *file)
{
    return newLinuxFileInfoFromFile(operation, file);
}

static IFileInfo *factoryNewFileInfoFromDirectoryEntry(void *self, EFilesystemOperation operation,
                                                       struct dentry *dentry, struct vfsmount *mnt,
                                                       int flags, int mode)
{
    return newLinuxFileInfoFromDirectoryEntry(operation, dentry, mnt, flags, mode);
}

static IFileInfo *factoryNewFileInfoFromInode(void *self, EFilesystemOperation operation,
                                              struct inode *inode, int flags)
{
    return newLinuxFileInfoFromInode(operation, inode, flags);
}

/* The operation decides which arguments count: a mount uses all three texts, an unmount ignores
   `deviceName` and takes `type` merely as a fallback. Any operation other than `EFS_Mount` and
   `EFS_Umount` gives NULL. */
static IFilesystemInfo *factoryNewFilesystemInfo(void *self, EFilesystemOperation operation,
                                                 const char *deviceName, const char *directoryName,
                                                 const char *type)
{
    return newLinuxFilesystemInfo(operation, deviceName, directoryName, type);
}

/* Empty because the factory is a static object: there is no memory to give back, and the pointer
   stays usable after a delete. */
static void deleteLinuxFilesystemFactoryImpl(LinuxFilesystemFactoryImpl *self) {}
static void factoryDelete(void *self) { deleteLinuxFilesystemFactoryImpl(self); }

/* The single instance, filled in at build time, so it needs no set-up call and no lock. `object`
   points back at the whole structure, because callers hand it to each method as `self`. */
static LinuxFilesystemFactoryImpl GL_object = {
    .i_IFilesystemFactory =
        {
            .newFile = factoryNewFile,
            .cloneFile = factoryCloneFile,
            .newFileInfo = factoryNewFileInfo,
            .newFileInfoFromFd = factoryNewFileInfoFromFd,
            .newFileInfoFromFile = factoryNewFileInfoFromFile,
            .newFileInfoFromDirectoryEntry = factoryNewFileInfoFromDirectoryEntry,
            .newFileInfoFromInode = factoryNewFileInfoFromInode,
            .newFilesystemInfo = factoryNewFilesystemInfo,
            .object = &GL_object,
            .delete = factoryDelete,
        },
    .delete = deleteLinuxFilesystemFactoryImpl,
};

/* Allocates nothing and cannot fail; repeated calls return the same pointer. */
IFilesystemFactory *newLinuxFilesystemFactoryImpl(void) { return &GL_object.i_IFilesystemFactory; }
