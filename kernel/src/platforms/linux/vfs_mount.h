#ifndef TIRN_PLATFORMS_LINUX_VFS_MOUNT_H
#define TIRN_PLATFORMS_LINUX_VFS_MOUNT_H

/* The mount tree, read through the kernel's private mount records. The records are declared here
 * for the 3.10 el7 kernels the modules are built for and must follow the target kernel's own
 * declarations member for member. */

#include <linux/atomic.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/mount.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/wait.h>

struct tirn_mnt_namespace;
struct user_namespace;

struct tirn_mnt_pcp {
    int mnt_count;
    int mnt_writers;
};

typedef struct tirn_replacement_mount_struct {
    struct list_head mnt_hash;
    struct tirn_replacement_mount_struct *mnt_parent;
    struct dentry *mnt_mountpoint;
    struct vfsmount mnt;
    struct rcu_head mnt_rcu;
    struct tirn_mnt_pcp __percpu *mnt_pcp;
    struct list_head mnt_mounts; /* child mounts */
    struct list_head mnt_child;  /* link in the parent's mnt_mounts */
    struct list_head mnt_instance;
    const char *mnt_devname;
    struct list_head mnt_list;
    struct list_head mnt_expire;
    struct list_head mnt_share;      /* ring of shared peers */
    struct list_head mnt_slave_list; /* slaves */
    struct list_head mnt_slave;      /* link in the master's mnt_slave_list */
    struct tirn_replacement_mount_struct *mnt_master;
    struct tirn_mnt_namespace *mnt_ns;
} tirn_mount_struct;

struct tirn_mnt_namespace {
    atomic_t count;
    unsigned int proc_inum;
    tirn_mount_struct *root;
    struct list_head list;
    struct user_namespace *user_ns;
    u64 seq;
    wait_queue_head_t poll;
    int event;
};

static inline tirn_mount_struct *real_mount(struct vfsmount *mnt)
{
    return container_of(mnt, tirn_mount_struct, mnt);
}
static inline struct vfsmount *vfs_mount(tirn_mount_struct *mnt) { return &mnt->mnt; }
static inline tirn_mount_struct *tirn_mntget(tirn_mount_struct *mnt)
{
    if (mnt)
        mntget(&mnt->mnt);
    return mnt;
}
static inline void tirn_mntput(tirn_mount_struct *mnt)
{
    if (mnt)
        mntput(&mnt->mnt);
}

/* The parent's public mount; a top mount is its own parent. */
struct vfsmount *getParent(struct vfsmount *mnt);
const char *getDeviceName(struct vfsmount *mnt);
/* NULL for a mount in no namespace. */
struct tirn_mnt_namespace *getNamespaceInfo(struct vfsmount *mnt);
/* The root mount of the mount's namespace; NULL for a mount in no namespace. */
struct vfsmount *getNamespaceRoot(struct vfsmount *mnt);
struct dentry *getVfsMountPoint(struct vfsmount *mnt);

/* Read access to the mount tree. `seq` even: an optimistic pass at that sequence number; odd: a
 * pass under the mount lock. Start at 0 to try without the lock, at 1 to lock at once. Unlock
 * answers true when the tree changed during an optimistic pass: `seq` is then 1 and the caller
 * repeats its pass, locked. */
void tirn_vfsmount_lock(unsigned *seq);
bool tirn_vfsmount_unlock(unsigned *seq);

/* The last mount on `dentry` of `mnt`, or NULL. The caller holds the mount tree. */
tirn_mount_struct *tirn_lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry);

/* How many places carry the mount through mount propagation: 1 for the mount, plus one for each
 * childless mount that propagation put at the same place of a peer or slave of its parent. */
int countPropagationPoints(struct vfsmount *mnt);

/* Called for each mount with its superblock's flags; a non-zero answer ends the walk. */
typedef int (*tirn_filesystem_callback)(struct vfsmount *mnt, unsigned long sb_flags, bool last);

/* Depth first from `root`: 0 when every mount was visited, the first non-zero answer, or 1 for a
 * missing root. */
int iterateFilesystems(struct vfsmount *root, tirn_filesystem_callback callback);

#endif
