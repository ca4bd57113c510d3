#ifndef TIRN_PLATFORMS_LINUX_GLUE_H
#define TIRN_PLATFORMS_LINUX_GLUE_H

/* Path texts of kernel file-system objects, named against a root, and the kernel internals the
 * platform objects reach without an export. */

#include <linux/fs.h>
#include <linux/kdev_t.h>
#include <linux/fs_struct.h>
#include <linux/path.h>
#include <linux/sched.h>

struct uts_namespace;

/* The task's UTS namespace; NULL when it has no namespace proxy. The caller holds task_lock. */
struct uts_namespace *getUtsNamespace(struct task_struct *task);

/* The path of `dentry` on `vfsmnt` relative to `root` on `rootmnt`, inside `buffer`; NULL when
 * there is none. A file that `root` cannot reach is named as the calling task sees it, and then
 * `*nonroot` (when given) says so for a file of a namespace that is not a directory. */
char *tirn__d_path(struct dentry *dentry, struct vfsmount *vfsmnt, struct dentry *root,
                   struct vfsmount *rootmnt, char *buffer, int buflen, bool *nonroot);

/* The path of a file as the calling task's mount namespace names it: from that namespace's root.
 * `*nonroot` says the namespace is not the one `rootmnt` roots, `*inProcessNamespace` that the
 * file's mount belongs to the task's namespace. Either flag may be NULL. */
char *tirn__d_namespace_path(struct dentry *dentry, struct vfsmount *vfsmnt, struct dentry *root,
                             struct vfsmount *rootmnt, char *buffer, int buflen, bool *nonroot,
                             bool *inProcessNamespace);

/* Copies the context's root and working directory (either out may be NULL), each with a
 * reference the caller drops with path_put. */
void tirn_get_fs_root_and_pwd(struct fs_struct *fs, struct path *root, struct path *pwd);

struct filename *tirn_getname(const char __user *name);
void tirn_putname(struct filename *name);

/* A device number in the 16-bit old form the core reports: major times 256 plus minor, cut to
 * 16 bits (so numbers beyond 255:255 fold onto others). */
static inline u64 tirn_old_device(dev_t device)
{
    return ((u64)MAJOR(device) * 256 + MINOR(device)) & 0xffff;
}

static inline void tirn_inode_lock(struct inode *inode) { mutex_lock(&inode->i_mutex); }
static inline void tirn_inode_unlock(struct inode *inode) { mutex_unlock(&inode->i_mutex); }

#endif
