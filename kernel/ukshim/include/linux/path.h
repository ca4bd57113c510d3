/*
 * Pairs a mount with a dentry to name one place in the file tree; two paths are equal only when
 * both pointers match.
 */
#ifndef UKSHIM_LINUX_PATH_H
#define UKSHIM_LINUX_PATH_H

struct dentry;
struct vfsmount;

struct path {
    struct vfsmount *mnt;
    struct dentry *dentry;
};

void path_get(const struct path *path);
void path_put(const struct path *path);

static inline int path_equal(const struct path *a, const struct path *b)
{
    return a->dentry == b->dentry && a->mnt == b->mnt;
}

#endif
