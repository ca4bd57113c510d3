#ifndef UKSHIM_LINUX_FS_H
#define UKSHIM_LINUX_FS_H

#include <linux/atomic.h>
#include <linux/dcache.h>
#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/mount.h>
#include <linux/mutex.h>
#include <linux/path.h>
#include <linux/stat.h>
#include <linux/types.h>
#include <linux/uidgid.h>

struct file;
struct file_lock;
struct module;
struct poll_table_struct;

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_MAX SEEK_END

#define MS_RDONLY 1
#define MS_NOSUID 2
#define MS_NODEV 4
#define MS_NOEXEC 8
#define MS_MANDLOCK 64

#define MAY_EXEC 0x00000001
#define MAY_WRITE 0x00000002
#define MAY_READ 0x00000004
#define MAY_APPEND 0x00000008
#define MAY_OPEN 0x00000020

/* Access a two-bit open mode asks for, as MAY_* bits. */
#define ACC_MODE(x) ("\004\002\006\006"[(x)&O_ACCMODE])

#define MAX_NON_LFS ((1UL << 31) - 1)

/* inode->i_flags */
#define S_SYNC 1
#define S_NOATIME 2
#define S_APPEND 4
#define S_IMMUTABLE 8

struct file_system_type {
    const char *name;
};

/* The stand-in's superblock: its flags, plus what the tests make its operations answer. */
struct block_device;

struct super_block {
    dev_t s_dev;
    struct block_device *s_bdev; /* set for a filesystem on a block device */
    unsigned long s_flags;
    struct file_system_type *s_type;
    int s_dentry_open_error; /* what dentry_open answers on this filesystem (0: opens) */
    int s_getattr_error;     /* what vfs_getattr answers (0: the attributes) */
};

struct inode {
    umode_t i_mode;
    kuid_t i_uid;
    kgid_t i_gid;
    unsigned int i_flags;
    unsigned int i_nlink;
    struct super_block *i_sb;
    loff_t i_size;
    unsigned long i_ino;
    dev_t i_rdev;          /* a device node's device */
    atomic_t i_writecount; /* writers while above 0; denied (a running program) below 0 */
    struct file_lock *i_flock;
    struct mutex i_mutex;
    const struct file_operations *i_fop;
    void *i_private;
    const char *i_link; /* a symbolic link's target */
    char *i_data;       /* a regular file's bytes: i_data_len of them, zeros from there to i_size */
    size_t i_data_len;
};

#define IS_RDONLY(inode) (((inode)->i_sb->s_flags & MS_RDONLY) != 0)
#define IS_MANDLOCK(inode) (((inode)->i_sb->s_flags & MS_MANDLOCK) != 0)
#define IS_APPEND(inode) (((inode)->i_flags & S_APPEND) != 0)
#define IS_IMMUTABLE(inode) (((inode)->i_flags & S_IMMUTABLE) != 0)

static inline loff_t i_size_read(const struct inode *inode) { return inode->i_size; }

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
#define FMODE_LSEEK ((fmode_t)0x4)
#define FMODE_EXEC ((fmode_t)0x20)

struct file {
    struct path f_path;
    struct inode *f_inode;
    const struct file_operations *f_op;
    unsigned int f_flags;
    fmode_t f_mode;
    loff_t f_pos;
    void *private_data;
    atomic_t f_count;
};

#define f_dentry f_path.dentry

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

/* ---- Locks and leases. */

#define FL_POSIX 1
#define FL_FLOCK 2
#define FL_LEASE 32

#define FLOCK_VERIFY_READ 1
#define FLOCK_VERIFY_WRITE 2

struct file_lock {
    struct file_lock *fl_next;
    unsigned char fl_flags;
    unsigned char fl_type;
    loff_t fl_start;
    loff_t fl_end;
};

/* Locks on a set-group-id file without group execute are mandatory where the filesystem allows
 * it. */
static inline int mandatory_lock(const struct inode *inode)
{
    return IS_MANDLOCK(inode) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

/* The stand-in breaks no lease: it answers as a break asked not to wait, -EWOULDBLOCK. */
int break_lease(struct inode *inode, unsigned int mode);
/* -EAGAIN when a lock other than a lease covers part of the range. */
int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset,
                         size_t count);

/* ---- Write access: a count of writers, or of denials while a program runs. */

int get_write_access(struct inode *inode);
static inline void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }
int deny_write_access(struct file *file);
static inline void allow_write_access(struct file *file)
{
    if (file)
        atomic_inc(&file_inode(file)->i_writecount);
}

/* ---- Opening, reading and writing. */

struct cred;

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred);
struct file *filp_open(const char *name, int flags, umode_t mode);
/* Opens a program for execution: writers are refused until allow_write_access. */
struct file *open_exec(const char *name);

loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
ssize_t vfs_read(struct file *file, char __user *buffer, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char __user *buffer, size_t count, loff_t *pos);
int vfs_getattr(struct path *path, struct kstat *stat);
/* The caller holds the directory's i_mutex. */
int vfs_unlink(struct inode *dir, struct dentry *dentry);
int inode_permission(struct inode *inode, int mask);

/* Not exported: modules reach it through its address. Takes the inode's i_mutex itself. */
int do_truncate(struct dentry *dentry, loff_t start, unsigned int time_attrs, struct file *filp);

#endif
