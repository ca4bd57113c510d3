/*
 * Defines the tables of function pointers through which the core reaches files, mounts and their
 * descriptions without depending on kernel structure layouts. Work starts at the factory, which
 * hands out file objects to open, read and write, and information objects that describe one
 * operation. Every function takes an untyped `self` first, so differing implementations can share
 * a table type.
 */
#ifndef TIRN_IFACES_FILESYSTEM_H
#define TIRN_IFACES_FILESYSTEM_H

#include <linux/types.h>

struct dentry;
struct file;
struct inode;
struct uts_namespace;
struct vfsmount;

/* Values start at 1, so zeroed memory matches no operation. */
typedef enum EFilesystemOperation {
    EFS_Open = 1,
    EFS_Close = 2,
    EFS_Exec = 3,
    EFS_Mount = 4,
    EFS_Umount = 5
} EFilesystemOperation;

/* The root every path is named against. Not counted: it lives as long as the platform module. */
typedef struct ISystemRoot {
    /* A dentry alone does not fix a place in the tree, because one filesystem can be mounted at
       several points; use it together with `mountPoint`. */
    struct dentry *(*directoryEntry)(void *self);
    struct vfsmount *(*mountPoint)(void *self);
    struct uts_namespace *(*utsNamespace)(void *self);
    void *object;
    void (*delete)(void *self);
} ISystemRoot;

/* A kernel file the core reads, writes, truncates or unlinks. Counted: `get` adds a reference,
 * `delete` drops one. Results are negative errno values on failure. */
typedef struct IFile {
    void (*get)(void *self);
    int (*open)(void *self, const char *name, int flags, bool checkPermissions);
    int (*openDentry)(void *self, struct dentry *dentry, struct vfsmount *mnt, int flags,
                      bool checkPermissions);
    int (*openExec)(void *self, const char *name);
    bool (*isOpen)(void *self);
    bool (*isWritable)(void *self);
    int (*close)(void *self);
    /* Signed and 64 bits wide so that large sizes and errors share one result: 3 GiB is
       3221225472, too much for an int, while a failure stays below zero. */
    s64 (*length)(void *self);
    s64 (*seek)(void *self, s64 offset, int whence);
    /* Test the sign before comparing with `count`: on a 64-bit kernel, -5 compared with a size_t
       converts to 18446744073709551611. */
    s64 (*read)(void *self, void *buffer, size_t count);
    s64 (*write)(void *self, const void *buffer, size_t count);
    int (*unlink)(void *self);
    int (*truncate)(void *self, s64 length);
    void *object;
    void (*delete)(void *self);
} IFile;

/* One intercepted file operation. Counted. */
typedef struct IFileInfo {
    void (*get)(void *self);
    EFilesystemOperation (*operation)(void *self);
    const char *(*filename)(void *self);
    int (*flags)(void *self);
    int (*mode)(void *self);
    unsigned long (*inode)(void *self);
    bool (*isWritable)(void *self);
    unsigned int (*isWritableAnywhere)(void *self);
    u64 (*device)(void *self);
    u32 (*deviceMajor)(void *self);
    u32 (*deviceMinor)(void *self);
    const char *(*deviceName)(void *self);
    const char *(*fsType)(void *self);
    bool (*fsObjects)(void *self, struct dentry **dentry, struct vfsmount **mnt);
    bool (*isDeleted)(void *self);
    bool (*isNonRootNamespace)(void *self);
    bool (*isInProcessNamespace)(void *self);
    void *object;
    void (*delete)(void *self);
} IFileInfo;

/* One mount or unmount. Counted. */
typedef struct IFilesystemInfo {
    void (*get)(void *self);
    EFilesystemOperation (*operation)(void *self);
    const char *(*deviceName)(void *self);
    const char *(*mountPoint)(void *self);
    const char *(*type)(void *self);
    u64 (*device)(void *self);
    u32 (*deviceMajor)(void *self);
    u32 (*deviceMinor)(void *self);
    int (*propagationCount)(void *self);
    void *object;
    void (*delete)(void *self);
} IFilesystemInfo;

/* The core's one entry for file objects and file information. A singleton: `delete` does
 * nothing. */
typedef struct IFilesystemFactory {
    /* Takes no name: `open`, `openDentry` or `openExec` chooses the file afterwards, whereas
       `cloneFile` starts from an existing struct file. */
    IFile *(*newFile)(void *self);
    IFile *(*cloneFile)(void *self, struct file *file);
    IFileInfo *(*newFileInfo)(void *self, EFilesystemOperation operation, const char *name,
                              int flags, int mode);
    /* A descriptor means something only in the task whose table holds it, so call this in that
       task's context. */
    IFileInfo *(*newFileInfoFromFd)(void *self, EFilesystemOperation operation, int fd);
    IFileInfo *(*newFileInfoFromFile)(void *self, EFilesystemOperation operation,
                                      struct file *file);
    IFileInfo *(*newFileInfoFromDirectoryEntry)(void *self, EFilesystemOperation operation,
                                                struct dentry *dentry, struct vfsmount *mnt,
                                                int flags, int mode);
    /* An inode can have several names or none, so no path follows from this argument alone. */
    IFileInfo *(*newFileInfoFromInode)(void *self, EFilesystemOperation operation,
                                       struct inode *inode, int flags);
    IFilesystemInfo *(*newFilesystemInfo)(void *self, EFilesystemOperation operation,
                                          const char *deviceName, const char *directoryName,
                                          const char *type);
    void *object;
    void (*delete)(void *self);
} IFilesystemFactory;

#endif
