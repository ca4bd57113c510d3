/*
 * Declares the constructors that build one kind of file information from different starting
 * points: a name, a descriptor, an open file, a directory entry with its mount, or an inode.
 */
#ifndef TIRN_LINUX_FILEINFO_H
#define TIRN_LINUX_FILEINFO_H

#include "ifaces/filesystem.h"

/* The information on one intercepted file operation; NULL when it cannot be made. */
IFileInfo *newLinuxFileInfo(EFilesystemOperation operation, const char *name, int flags, int mode);
IFileInfo *newLinuxFileInfoFromFd(EFilesystemOperation operation, int fd);
IFileInfo *newLinuxFileInfoFromFile(EFilesystemOperation operation, struct file *file);
/* The caller supplies flags and mode here, whereas the descriptor and open-file forms take
   neither. */
IFileInfo *newLinuxFileInfoFromDirectoryEntry(EFilesystemOperation operation, struct dentry *dentry,
                                              struct vfsmount *mnt, int flags, int mode);
IFileInfo *newLinuxFileInfoFromInode(EFilesystemOperation operation, struct inode *inode,
                                     int flags);

#endif
