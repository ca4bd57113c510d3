#ifndef UKSHIM_LINUX_DCACHE_H
#define UKSHIM_LINUX_DCACHE_H

#include <linux/types.h>

struct dentry;
struct inode;
struct path;
struct super_block;

struct qstr {
    u32 hash;
    u32 len;
    const unsigned char *name;
};

struct dentry_operations {
    /* Names a pseudo file (pipe, socket) that has no place in any tree. */
    char *(*d_dname)(struct dentry *dentry, char *buffer, int buflen);
};

/* The members the modules read, plus the stand-in's own bookkeeping (`d_count`, `d_hashed`,
 * `d_children`) of its in-memory filesystems. */
struct dentry {
    struct dentry *d_parent;
    struct qstr d_name;
    struct inode *d_inode;
    const struct dentry_operations *d_op;
    struct super_block *d_sb;
    int d_count;   /* references taken with dget and dropped with dput */
    bool d_hashed; /* false once unlinked, and for pseudo files */
    struct dentry *d_children, *d_sibling;
    void *d_fsdata;
};

#define IS_ROOT(x) ((x) == (x)->d_parent)

static inline int d_unhashed(const struct dentry *dentry) { return !dentry->d_hashed; }

struct dentry *dget(struct dentry *dentry);
void dput(struct dentry *dentry);

/* The path of a file as the calling task sees it, or from a pseudo file's name generator. The
 * stand-in answers NULL for a file the task's root cannot reach and for a deleted file. */
char *d_path(const struct path *path, char *buf, int buflen);
/* The path of a file relative to a given root; NULL when that root cannot reach it. Not
 * exported: modules reach it through its address. */
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);

#endif
