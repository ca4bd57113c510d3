#ifndef TIRN_LINUX_FILESYSTEMINFO_H
#define TIRN_LINUX_FILESYSTEMINFO_H

#include "ifaces/filesystem.h"

/* The information on one mount or unmount; NULL when it cannot be made. */
IFilesystemInfo *newLinuxFilesystemInfo(EFilesystemOperation operation, const char *deviceName,
                                        const char *directoryName, const char *type);

/* An allocated copy of a text; NULL for none or without memory. */
char *copyString(const char *text);
/* The name of the mount's filesystem type; NULL for none. */
const char *fsTypeName(struct vfsmount *mnt);

#endif
