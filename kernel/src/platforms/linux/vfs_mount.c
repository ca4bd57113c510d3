/* The mount tree: parents, namespaces, the mount-table lock, propagation and the walk over every
 * mount. */
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/seqlock.h>
#include <asm/processor.h>

#include "platforms/linux/kernel_symbols.h"
#include "platforms/linux/vfs_mount.h"

/* Steps from a public vfsmount to the mount record around it, then follows that record's links to
   answer questions about parents, namespaces and propagation. The lock pair guards the tree walks:
   a pass begins with tirn_vfsmount_lock and ends with tirn_vfsmount_unlock on the same `seq`,
   whose parity tells both which mode is in use. Counting holds the lock for its whole walk, while
   iterateFilesystems takes it only to step and keeps its place with a mount reference. */
typedef tirn_mount_struct *(*tirn_lookup_mnt_t)(struct vfsmount *mnt, struct dentry *dentry,
                                                int dir);

static seqlock_t *tirnMountLock(void) { return (seqlock_t *)tirn_get_symbol(mount_lock); }

struct vfsmount *getParent(struct vfsmount *mnt) { return vfs_mount(real_mount(mnt)->mnt_parent); }

const char *getDeviceName(struct vfsmount *mnt) { return real_mount(mnt)->mnt_devname; }

struct tirn_mnt_namespace *getNamespaceInfo(struct vfsmount *mnt)
{
    return real_mount(mnt)->mnt_ns;
}

struct vfsmount *getNamespaceRoot(struct vfsmount *mnt)
{
    struct tirn_mnt_namespace *ns = real_mount(mnt)->mnt_ns;
    return ns && ns->root ? vfs_mount(ns->root) : NULL;
}

struct dentry *getVfsMountPoint(struct vfsmount *mnt) { return real_mount(mnt)->mnt_mountpoint; }

void tirn_vfsmount_lock(unsigned *seq)
{
    seqlock_t *lock = tirnMountLock();

    /* Takes the spinlock without advancing the sequence, so a locked reader does not force
       optimistic ones to repeat. */
    if (*seq & 1) {
        spin_lock(&lock->lock);
        return;
    }
    /* An odd sequence means a writer is at work, so spin until it is even; `*seq` then stays even
       and marks the pass as optimistic. */
    for (;;) {
        unsigned sequence = ACCESS_ONCE(lock->seqcount.sequence);
        if (!(sequence & 1)) {
            smp_rmb();
            *seq = sequence;
            return;
        }
        cpu_relax();
    }
}

/* For example, a pass begun at 6 that finds 8 here sets `*seq` to 1 and answers true, so the next
   lock call takes the spinlock. */
bool tirn_vfsmount_unlock(unsigned *seq)
{
    seqlock_t *lock = tirnMountLock();

    if (*seq & 1) {
        spin_unlock(&lock->lock);
        return false;
    }
    /* Completes the caller's reads of the tree before the sequence is read again; otherwise a late
       read could miss a change. */
    smp_rmb();
    if (ACCESS_ONCE(lock->seqcount.sequence) != *seq) {
        *seq = 1;
        return true;
    }
    return false;
}

tirn_mount_struct *tirn_lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry)
{
    tirn_lookup_mnt_t lookup = (tirn_lookup_mnt_t)tirn_get_symbol(__lookup_mnt);
    return lookup(mnt, dentry, 1);
}

static tirn_mount_struct *nextPeer(tirn_mount_struct *mnt)
{
    return list_entry(mnt->mnt_share.next, tirn_mount_struct, mnt_share);
}

static tirn_mount_struct *firstSlave(tirn_mount_struct *mnt)
{
    return list_entry(mnt->mnt_slave_list.next, tirn_mount_struct, mnt_slave);
}

static tirn_mount_struct *nextSlave(tirn_mount_struct *mnt)
{
    return list_entry(mnt->mnt_slave.next, tirn_mount_struct, mnt_slave);
}

/* The next mount of the propagation tree of `origin` after `mnt`, in the kernel's order; NULL at
 * the end. */
static tirn_mount_struct *propagationNext(tirn_mount_struct *mnt, tirn_mount_struct *origin)
{
    /* Slaves come before peers; a mount in no namespace is not descended into. */
    if (mnt->mnt_ns && !list_empty(&mnt->mnt_slave_list))
        return firstSlave(mnt);
    for (;;) {
        tirn_mount_struct *master = mnt->mnt_master;

        /* Back at the level of `origin`: go round the peer ring, which is finished on reaching
           `origin` again. */
        if (master == origin->mnt_master) {
            tirn_mount_struct *next = nextPeer(mnt);
            return next == origin ? NULL : next;
        }
        /* The last slave links back to the list head in its master, so climb and go on from the
           master. */
        if (mnt->mnt_slave.next != &master->mnt_slave_list)
            return nextSlave(mnt);
        mnt = master;
    }
}

/* With one peer and one slave of the parent, each holding a childless mount at the same dentry,
   the answer is 3. */
int countPropagationPoints(struct vfsmount *mnt)
{
    tirn_mount_struct *parent = real_mount(mnt)->mnt_parent;
    struct dentry *mountpoint = real_mount(mnt)->mnt_mountpoint;
    tirn_mount_struct *member;
    /* Odd from the start, so the pass is locked and the unlock never asks for a repeat. */
    unsigned seq = 1;
    int count = 1;

    tirn_vfsmount_lock(&seq);
    for (member = propagationNext(parent, parent); member;
         member = propagationNext(member, parent)) {
        tirn_mount_struct *child = tirn_lookup_mnt_last(vfs_mount(member), mountpoint);
        if (child && list_empty(&child->mnt_mounts))
            ++count;
    }
    tirn_vfsmount_unlock(&seq);
    return count;
}

/* After `mnt` depth first: its first child, else the next sibling of it or of the nearest
 * ancestor that has one below a top mount. The caller holds the mount tree. */
static tirn_mount_struct *nextMount(tirn_mount_struct *mnt)
{
    if (!list_empty(&mnt->mnt_mounts))
        return list_entry(mnt->mnt_mounts.next, tirn_mount_struct, mnt_child);
    /* The climb stops only at a mount that is its own parent, not at the mount where a walk began. */
    while (mnt->mnt_parent != mnt) {
        struct list_head *next = mnt->mnt_child.next;
        if (next != &mnt->mnt_parent->mnt_mounts)
            return list_entry(next, tirn_mount_struct, mnt_child);
        mnt = mnt->mnt_parent;
    }
    return NULL;
}

int iterateFilesystems(struct vfsmount *root, tirn_filesystem_callback callback)
{
    tirn_mount_struct *mnt;

    if (!root) {
        printk(KERN_ERR "tirn: iterateFilesystems: root == NULL\n");
        return 1;
    }
    /* The walk holds a reference on the current mount, so the callback can run without the mount
       lock. */
    mnt = tirn_mntget(real_mount(root));
    for (;;) {
        tirn_mount_struct *next;
        unsigned seq = 1;
        int result = callback(vfs_mount(mnt), mnt->mnt.mnt_sb->s_flags, false);

        if (result) {
            tirn_mntput(mnt);
            return result;
        }
        tirn_vfsmount_lock(&seq);
        /* Reference the next mount while the lock still keeps it in the tree, and release the
           current one only after unlocking, as mntput may itself need the lock. */
        next = tirn_mntget(nextMount(mnt));
        tirn_vfsmount_unlock(&seq);
        tirn_mntput(mnt);
        if (!next)
            return 0;
        mnt = next;
    }
}
