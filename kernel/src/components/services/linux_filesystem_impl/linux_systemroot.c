/* The root every path is named against: the top of the initial process's mount tree. */
#include <linux/dcache.h>
#include <linux/fs_struct.h>
#include <linux/kernel.h>
#include <linux/mount.h>
#include <linux/pid_namespace.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>

#include "ifaces/platform.h"
#include "components/services/linux_filesystem_impl/linux_systemroot.h"
#include "platforms/linux/glue.h"
#include "platforms/linux/vfs_mount.h"

/* Not reference counted: one `delete` releases it. The getters lend their pointers without taking
   a reference, so a caller must not put them. */
typedef struct LinuxSystemRoot {
    ISystemRoot i_ISystemRoot;
    void (*delete)(struct LinuxSystemRoot *self);
    struct dentry *mDentry;              /* one reference held */
    struct vfsmount *mMnt;               /* one reference held */
    struct uts_namespace *mUtsNamespace; /* the init process's; not counted */
} LinuxSystemRoot;

static struct dentry *systemRootDirectoryEntry(void *self)
{
    return ((LinuxSystemRoot *)self)->mDentry;
}
static struct vfsmount *systemRootMountPoint(void *self) { return ((LinuxSystemRoot *)self)->mMnt; }
static struct uts_namespace *systemRootUtsNamespace(void *self)
{
    return ((LinuxSystemRoot *)self)->mUtsNamespace;
}

/* The tests allow for an object whose root was never found, as the constructor passes one here on
   failure. */
static void deleteLinuxSystemRoot(LinuxSystemRoot *self)
{
    if (self->mDentry)
        dput(self->mDentry);
    if (self->mMnt)
        mntput(self->mMnt);
    tirn_free(self);
}

static void systemRootDelete(void *self) { deleteLinuxSystemRoot(self); }

static const LinuxSystemRoot template_LinuxSystemRoot = {
    .i_ISystemRoot =
        {
            .directoryEntry = systemRootDirectoryEntry,
            .mountPoint = systemRootMountPoint,
            .utsNamespace = systemRootUtsNamespace,
            .object = NULL,
            .delete = systemRootDelete,
        },
    .delete = deleteLinuxSystemRoot,
    .mDentry = NULL,
    .mMnt = NULL,
    .mUtsNamespace = NULL,
};

/* Works in two steps: pin the initial process's filesystem context under the task lock, then climb
   from its root mount to the top of the tree under the context and mount locks. */
ISystemRoot *newLinuxSystemRoot(void)
{
    LinuxSystemRoot *this = tirn_alloc(sizeof(*this));
    struct task_struct *init;
    struct fs_struct *fs = NULL;
    struct vfsmount *mnt;
    unsigned seq = 1;

    if (!this)
        return NULL;
    *this = template_LinuxSystemRoot;
    this->i_ISystemRoot.object = this;

    /* Keeps the task found by the lookup from being freed while it is used, since no reference is
       taken on it. */
    rcu_read_lock();
    /* Looked up in the initial pid namespace, so a caller inside a container does not get that
       container's own process 1. */
    init = find_task_by_pid_ns(1, &init_pid_ns);
    if (init) {
        /* Pinned, so that the context outlives the task lock. */
        task_lock(init);
        fs = init->fs;
        /* A task that is exiting may already have given up its context. */
        if (fs) {
            spin_lock(&fs->lock);
            fs->users++;
            spin_unlock(&fs->lock);
        }
        this->mUtsNamespace = getUtsNamespace(init);
        task_unlock(init);
    }
    rcu_read_unlock();
    /* Covers both a missing task and a task without a context, as `fs` starts as NULL. */
    if (!fs) {
        tirn_free(this);
        return NULL;
    }

    /* The context lock is taken before the mount lock and released after it. It keeps the root
       from being changed while it is read. */
    spin_lock(&fs->lock);
    tirn_vfsmount_lock(&seq);
    mnt = fs->root.mnt;
    if (mnt) {
        /* The top mount is its own parent, which ends the loop. If C is mounted on B and B on A, a
           start at C goes to B, then A, and stops there. */
        while (getParent(mnt) != mnt)
            mnt = getParent(mnt);
        /* Both references must be taken before the mount lock is released, or the mount could go
           away in between. */
        this->mMnt = mntget(mnt);
        /* The root of the topmost mount, not the process's own root directory, which may lie
           deeper. */
        this->mDentry = dget(mnt->mnt_root);
    }
    tirn_vfsmount_unlock(&seq);
    /* The initial process keeps its context for as long as the system runs, so the count never
     * reaches zero here. */
    fs->users--;
    spin_unlock(&fs->lock);

    if (!this->mMnt || !this->mDentry) {
        deleteLinuxSystemRoot(this);
        return NULL;
    }
    return &this->i_ISystemRoot;
}
