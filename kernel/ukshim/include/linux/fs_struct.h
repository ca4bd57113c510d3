#ifndef UKSHIM_LINUX_FS_STRUCT_H
#define UKSHIM_LINUX_FS_STRUCT_H

#include <linux/path.h>
#include <linux/seqlock.h>
#include <linux/spinlock.h>

/* A task's file-system context: its root and working directory. */
struct fs_struct {
    int users;
    spinlock_t lock;
    seqcount_t seq;
    int umask;
    int in_exec;
    struct path root, pwd;
};

#endif
