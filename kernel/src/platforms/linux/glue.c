/* Path texts of kernel file-system objects. */
#include <linux/dcache.h>
#include <linux/err.h>
#include <linux/kernel.h>
#include <linux/nsproxy.h>
#include <linux/seqlock.h>

#include "platforms/linux/glue.h"
#include "platforms/linux/kernel_symbols.h"
#include "platforms/linux/vfs_mount.h"

/* These types must match the kernel's own signatures: the addresses arrive as `void *`, so the
   compiler cannot notice a mismatch. */
typedef char *(*tirn_kernel__d_path_t)(const struct path *path, const struct path *root, char *buf,
                                       int buflen);
typedef struct filename *(*tirn_getname_t)(const char __user *name);
typedef void (*tirn_putname_t)(struct filename *name);

/* Takes no reference, so the result must not be used after the lock is dropped unless the caller
   has taken one. */
struct uts_namespace *getUtsNamespace(struct task_struct *task)
{
    return task->nsproxy ? task->nsproxy->uts_ns : NULL;
}

static bool hasNameGenerator(const struct dentry *dentry)
{
    return dentry->d_op && dentry->d_op->d_dname;
}

/* Tries the dentry's name generator, then the given root, then the calling task's view. The kernel
   builds paths from the buffer's end, so the result seldom equals `buffer`: "/etc/fstab" needs 11
   bytes and starts at offset 4085 of 4096. Free the buffer, not the result. */
char *tirn__d_path(struct dentry *dentry, struct vfsmount *vfsmnt, struct dentry *root,
                   struct vfsmount *rootmnt, char *buffer, int buflen, bool *nonroot)
{
    tirn_kernel__d_path_t kernel__d_path = (tirn_kernel__d_path_t)tirn_get_symbol(__d_path);
    /* Both paths borrow the caller's pointers without taking references, so the caller must keep
       all four objects alive during the call. */
    struct path path = {.mnt = vfsmnt, .dentry = dentry};
    struct path rootPath = {.mnt = rootmnt, .dentry = root};
    bool deleted;
    char *text;

    if (nonroot)
        *nonroot = false;
    /* A pipe or socket has no place in any tree: only its own name generator names it. */
    if (hasNameGenerator(dentry)) {
        text = d_path(&path, buffer, buflen);
        if (IS_ERR(text))
            printk(KERN_CRIT "tirn: tirn__d_path: d_path returned an error: %ld\n", PTR_ERR(text));
        else if (text)
            return text;
    }
    text = kernel__d_path(&path, &rootPath, buffer, buflen);
    /* An error, such as a buffer too short, ends the search here; NULL means only that the root
       does not reach the file, and goes on to the fallback. */
    if (IS_ERR(text)) {
        printk(KERN_CRIT "tirn: tirn__d_path: kernel__d_path returned an error: %ld\n",
               PTR_ERR(text));
        return NULL;
    }
    if (text)
        return text;

    /* Not reachable from the root: name it as the calling task sees it. */
    text = d_path(&path, buffer, buflen);
    if (IS_ERR(text)) {
        printk(KERN_CRIT "tirn: tirn__d_path: kernel_d_path returned an error: %ld\n",
               PTR_ERR(text));
        text = NULL;
    }
    /* printk's own spelling of a missing text, spelt out for compilers that warn about it. */
    if (hasNameGenerator(dentry))
        printk(KERN_ERR "tirn: dpath=%s - dentry has d_op and d_dname=%p\n", text ? text : "(null)",
               (void *)dentry->d_op->d_dname);
    /* A root dentry may be unhashed without having been deleted, so it is left out of the test. */
    deleted = !IS_ROOT(dentry) && d_unhashed(dentry);
    if (!text) {
        if (!deleted) {
            printk(KERN_INFO
                   "tirn: tirn__d_path: kernel_d_path returned NULL for non-deleted file\n");
            printk(KERN_INFO "tirn:     basename=%s\n", dentry->d_name.name);
        }
        return NULL;
    }
    /* Directories are not flagged; a dentry without an inode counts as a non-directory and can be. */
    if (!deleted && getNamespaceInfo(vfsmnt) &&
        !(dentry->d_inode && S_ISDIR(dentry->d_inode->i_mode)) && nonroot)
        *nonroot = true;
    return text;
}

char *tirn__d_namespace_path(struct dentry *dentry, struct vfsmount *vfsmnt, struct dentry *root,
                             struct vfsmount *rootmnt, char *buffer, int buflen, bool *nonroot,
                             bool *inProcessNamespace)
{
    struct task_struct *task = current;
    struct fs_struct *fs = task->fs;
    struct tirn_mnt_namespace *namespace;
    struct path taskRoot;
    unsigned seq = 1;
    char *text;

    /* An exiting task may already have given up its fs; the caller's root is then the only one
       left to name against. */
    if (!fs) {
        if (inProcessNamespace)
            *inProcessNamespace = false;
        return tirn__d_path(dentry, vfsmnt, root, rootmnt, buffer, buflen, nonroot);
    }
    /* The reference must be taken under the lock, or a concurrent chroot could release the root
       between the copy and path_get. */
    spin_lock(&fs->lock);
    taskRoot = fs->root;
    path_get(&taskRoot);
    spin_unlock(&fs->lock);

    if (inProcessNamespace)
        *inProcessNamespace =
            task->nsproxy &&
            getNamespaceInfo(vfsmnt) == (struct tirn_mnt_namespace *)task->nsproxy->mnt_ns;

    /* The lock must cover both reading the namespace's root and taking a reference on it. `seq`
       carries state from lock to unlock, so both need the same variable. */
    tirn_vfsmount_lock(&seq);
    namespace = getNamespaceInfo(taskRoot.mnt);
    if (namespace && namespace->root) {
        tirn_mount_struct *namespaceRoot = tirn_mntget(namespace->root);
        /* The reference now keeps the root alive, so the lock can go before tirn__d_path calls
           kernel path functions that do their own locking. */
        tirn_vfsmount_unlock(&seq);
        text = tirn__d_path(dentry, vfsmnt, namespaceRoot->mnt.mnt_root, vfs_mount(namespaceRoot),
                            buffer, buflen, NULL);
        /* Decided by comparing mounts, which is why tirn__d_path got NULL for its flag. Unlike
           that flag, this one can be set for directories, and even when no path was found. */
        if (nonroot)
            *nonroot = vfs_mount(namespaceRoot) != rootmnt;
        tirn_mntput(namespaceRoot);
    } else {
        tirn_vfsmount_unlock(&seq);
        text = tirn__d_path(dentry, vfsmnt, taskRoot.dentry, taskRoot.mnt, buffer, buflen, nonroot);
    }
    /* The text lies in the caller's buffer, so it outlives the references dropped here. */
    path_put(&taskRoot);
    return text;
}

void tirn_get_fs_root_and_pwd(struct fs_struct *fs, struct path *root, struct path *pwd)
{
    /* One lock section covers both copies, so root and working directory belong to the same
       moment. */
    spin_lock(&fs->lock);
    if (root) {
        *root = fs->root;
        path_get(root);
    }
    if (pwd) {
        *pwd = fs->pwd;
        path_get(pwd);
    }
    spin_unlock(&fs->lock);
}

/* Failure comes back as the kernel's error pointer, not as NULL, so check the result with IS_ERR. */
struct filename *tirn_getname(const char __user *name)
{
    tirn_getname_t kernelGetname = (tirn_getname_t)tirn_get_symbol(getname);
    return kernelGetname(name);
}

/* Call once for each name tirn_getname delivered successfully, after its last use. */
void tirn_putname(struct filename *name)
{
    tirn_putname_t kernelPutname = (tirn_putname_t)tirn_get_symbol(putname);
    kernelPutname(name);
}
