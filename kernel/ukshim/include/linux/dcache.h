#ifndef UKSHIM_LINUX_DCACHE_H
#define UKSHIM_LINUX_DCACHE_H

#include <linux/types.h>

struct inode;

struct qstr {
    u32 hash;
    u32 len;
    const unsigned char *name;
};

/* Only the members the modules read; the stand-in's filesystems keep their own bookkeeping
 * around it. */
struct dentry {
    struct dentry *d_parent;
    struct qstr d_name;
    struct inode *d_inode;
};

#endif
