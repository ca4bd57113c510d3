#ifndef UKSHIM_VFS_INTERNAL_H
#define UKSHIM_VFS_INTERNAL_H

/* The stand-in's private mount and namespace records. They follow the 3.10 el7 kernel's layout
 * member for member up to `mnt_ns` (and `event`), because the modules declare the same records
 * for themselves and read mounts through that declaration. */

#include <linux/fs.h>
#include <linux/fs_struct.h>
#include <linux/list.h>
#include <linux/mount.h>
#include <linux/nsproxy.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/seqlock.h>
#include <linux/utsname.h>
#include <linux/wait.h>

struct mnt_pcp {
    int mnt_count;
    int mnt_writers;
};

struct mnt_namespace;

struct mount {
    struct list_head mnt_hash;
    struct mount *mnt_parent;
    struct dentry *mnt_mountpoint;
    struct vfsmount mnt;
    struct rcu_head mnt_rcu;
    struct mnt_pcp *mnt_pcp;
    struct list_head mnt_mounts;
    struct list_head mnt_child;
    struct list_head mnt_instance;
    const char *mnt_devname;
    struct list_head mnt_list;
    struct list_head mnt_expire;
    struct list_head mnt_share;
    struct list_head mnt_slave_list;
    struct list_head mnt_slave;
    struct mount *mnt_master;
    struct mnt_namespace *mnt_ns;
    /* The stand-in's own: one processor's counts, and its place among every mount made. */
    struct mnt_pcp pcp;
    struct mount *all_next;
};

struct user_namespace;

struct mnt_namespace {
    atomic_t count;
    unsigned int proc_inum;
    struct mount *root;
    struct list_head list;
    struct user_namespace *user_ns;
    u64 seq;
    wait_queue_head_t poll;
    int event;
    struct mnt_namespace *all_next;
};

static inline struct mount *real_mount_of(struct vfsmount *mnt)
{
    return container_of(mnt, struct mount, mnt);
}

extern seqlock_t mount_lock;

/* Walks from `path` up to `root`, writing the name at the end of the buffer. 0 with *text set;
 * 1 when `root` cannot be reached; -ENAMETOOLONG when the buffer is too short. */
void ukshim_fatal(const char *what) __attribute__((noreturn));

int ukshim_prepend_path(const struct path *path, const struct path *root, char *buf, int buflen,
                        char **text);

#endif
