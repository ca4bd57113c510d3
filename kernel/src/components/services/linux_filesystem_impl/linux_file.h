#ifndef TIRN_LINUX_FILE_H
#define TIRN_LINUX_FILE_H

#include "ifaces/filesystem.h"

/* A closed file object; NULL when memory runs out. */
IFile *newLinuxFile(void);
/* A file object on the caller's open regular file, sharing its position until closed; NULL for
 * any other file, or when the position cannot be read. */
IFile *cloneLinuxFile(struct file *file);

#endif
