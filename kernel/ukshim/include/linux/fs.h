#ifndef UKSHIM_LINUX_FS_H
#define UKSHIM_LINUX_FS_H

#include <linux/dcache.h>
#include <linux/errno.h>
#include <linux/stat.h>
#include <linux/types.h>

struct file;
struct module;
struct poll_table_struct;
struct vfsmount;

struct path {
    struct vfsmount *mnt;
    struct dentry *dentry;
};

struct inode {
    umode_t i_mode;
    loff_t i_size;
    unsigned long i_ino;
    const struct file_operations *i_fop;
    void *i_private;
};

struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
    unsigned int (*poll)(struct file *, struct poll_table_struct *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*open)(struct inode *, struct file *);
    int (*flush)(struct file *, void *);
    int (*release)(struct inode *, struct file *);
};

#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)

struct file {
    struct path f_path;
    struct inode *f_inode;
    const struct file_operations *f_op;
    unsigned int f_flags;
    fmode_t f_mode;
    loff_t f_pos;
    void *private_data;
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

#define PATH_MAX 4096

/* A file name copied in from user space. The kernel exports neither function; modules reach
 * them through their addresses. */
struct filename {
    const char *name;
    const char __user *uptr;
    bool separate;
};

struct filename *getname(const char __user *filename);
void putname(struct filename *name);

#endif
