/* Open files of the in-memory filesystems: opening by dentry, by name and for execution, the
 * write-access count, reads, writes, seeks, unlink, permission, leases and mandatory locks, and
 * truncation. Open files are counted so that a test can see every one closed. */
#include <stdlib.h>
#include <string.h>

#include <linux/cred.h>
#include <linux/err.h>
#include <linux/file.h>
#include <linux/namei.h>
#include <linux/uaccess.h>

#include <ukshim/ukshim.h>

#include "vfs_internal.h"

/* Opens, reads, writes and closes files on the in-memory inodes. The open calls meet in one helper
   that takes path references and, for a regular file opened for writing, write access; the last
   fput undoes both. An inode's write count is positive while writers have it open and negative
   while writing is denied, so the two exclude each other. Reads and writes work at the position
   passed in and leave the file's own position alone. */
static long open_files;

long ukshim_open_file_count(void) { return __atomic_load_n(&open_files, __ATOMIC_SEQ_CST); }

/* Raises the count unless it is negative. If another thread changed it in between, the exchange
   returns the value found and the loop decides again on that, so a denial made meanwhile is not
   missed. */
int get_write_access(struct inode *inode)
{
    int count = atomic_read(&inode->i_writecount);
    for (;;) {
        int seen;
        if (count < 0)
            return -ETXTBSY;
        seen = atomic_cmpxchg(&inode->i_writecount, count, count + 1);
        if (seen == count)
            return 0;
        count = seen;
    }
}

/* The mirror of get_write_access: 0 becomes -1, while 1 is refused. fput does not undo this, so
   the holder has to raise the count again before dropping the file. */
int deny_write_access(struct file *file)
{
    struct inode *inode = file_inode(file);
    int count = atomic_read(&inode->i_writecount);
    for (;;) {
        int seen;
        if (count > 0)
            return -ETXTBSY;
        seen = atomic_cmpxchg(&inode->i_writecount, count, count - 1);
        if (seen == count)
            return 0;
        count = seen;
    }
}

int inode_permission(struct inode *inode, int mask)
{
    kuid_t fsuid = current_fsuid();
    unsigned int bits;
    if (mask & MAY_WRITE) {
        /* A read-only filesystem still lets pipes and other special files be written, since their
           data does not go to it. */
        if (IS_RDONLY(inode) &&
            (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode)))
            return -EROFS;
        if (IS_IMMUTABLE(inode))
            return -EPERM;
    }
    /* Root passes the mode bits, except that executing a non-directory needs an execute bit for
       someone. */
    if (fsuid.val == 0) {
        if ((mask & MAY_EXEC) && !S_ISDIR(inode->i_mode) && !(inode->i_mode & S_IXUGO))
            return -EACCES;
        return 0;
    }
    /* Owner or other bits decide; the group bits are not consulted. With mode 0640 the owner gets
       6 and may read, while another user gets 0 and is refused. */
    bits = uid_eq(fsuid, inode->i_uid) ? (inode->i_mode >> 6) & 7 : inode->i_mode & 7;
    return (mask & 7) & ~bits ? -EACCES : 0;
}

/* The kernel refuses a directory opened for writing on the way through a name, not in
 * dentry_open. */
static struct file *open_path(const struct path *path, int flags, bool by_name)
{
    struct inode *inode = path->dentry->d_inode;
    struct file *file;
    /* Adding 1 turns the access mode into bits: O_RDONLY 0 becomes 1 (read), O_WRONLY 1 becomes 2
       (write) and O_RDWR 2 becomes 3 (both). */
    fmode_t mode = (fmode_t)((flags + 1) & O_ACCMODE);
    if (!inode)
        return ERR_PTR(-ENOENT);
    if (by_name && (mode & FMODE_WRITE) && S_ISDIR(inode->i_mode))
        return ERR_PTR(-EISDIR);
    /* fput gives write access back under the same condition; change the two together. */
    if ((mode & FMODE_WRITE) && S_ISREG(inode->i_mode)) {
        int error = get_write_access(inode);
        if (error)
            return ERR_PTR(error);
    }
    file = calloc(1, sizeof(*file));
    if (!file)
        abort();
    file->f_path = *path;
    /* The file holds references of its own, so callers still drop theirs. */
    path_get(path);
    file->f_inode = inode;
    file->f_flags = (unsigned int)flags;
    file->f_mode = mode | FMODE_LSEEK;
    atomic_set(&file->f_count, 1);
    __atomic_add_fetch(&open_files, 1, __ATOMIC_SEQ_CST);
    return file;
}

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
    (void)cred;
    /* The failure set by ukshim_sb_set_errors applies to this call only; opening by name ignores
       it. */
    if (path->dentry->d_sb && path->dentry->d_sb->s_dentry_open_error)
        return ERR_PTR(path->dentry->d_sb->s_dentry_open_error);
    return open_path(path, flags, false);
}

struct file *filp_open(const char *name, int flags, umode_t mode)
{
    struct path path;
    struct file *file;
    /* Nothing is created here: a missing name is an error whatever the flags say. */
    int error = kern_path(name, LOOKUP_FOLLOW, &path);
    (void)mode;
    if (error)
        return ERR_PTR(error);
    file = open_path(&path, flags, true);
    path_put(&path);
    return file;
}

struct file *open_exec(const char *name)
{
    struct path path;
    struct file *file;
    int error = kern_path(name, LOOKUP_FOLLOW, &path);
    if (error)
        return ERR_PTR(error);
    if (!S_ISREG(path.dentry->d_inode->i_mode))
        error = -EACCES;
    else
        error = inode_permission(path.dentry->d_inode, MAY_EXEC);
    if (error) {
        path_put(&path);
        return ERR_PTR(error);
    }
    file = open_path(&path, O_RDONLY | O_LARGEFILE, true);
    path_put(&path);
    if (IS_ERR(file))
        return file;
    file->f_mode |= FMODE_EXEC;
    /* Comes after the open because it works on a file. With a writer present the new file is
       closed again and the caller gets -ETXTBSY. */
    error = deny_write_access(file);
    if (error) {
        fput(file);
        return ERR_PTR(error);
    }
    return file;
}

struct file *get_file(struct file *file)
{
    atomic_inc(&file->f_count);
    return file;
}

void fput(struct file *file)
{
    int count = atomic_dec_return(&file->f_count);
    if (count < 0)
        ukshim_fatal("fput of a file nobody holds");
    if (count)
        return;
    /* Write access goes back while the file still has its inode pointer and path. */
    if ((file->f_mode & FMODE_WRITE) && S_ISREG(file->f_inode->i_mode))
        put_write_access(file->f_inode);
    path_put(&file->f_path);
    free(file);
    __atomic_sub_fetch(&open_files, 1, __ATOMIC_SEQ_CST);
}

struct file *ukshim_vfs_open(struct vfsmount *mnt, struct dentry *dentry, int flags)
{
    struct path path = {mnt, dentry};
    struct file *file = open_path(&path, flags, false);
    /* Folds every error into NULL, so a test that needs the code has to use another open call. */
    return IS_ERR(file) ? NULL : file;
}

void ukshim_vfs_close(struct file *file) { fput(file); }
long long ukshim_vfs_file_position(struct file *file) { return file->f_pos; }
void ukshim_vfs_file_set_position(struct file *file, long long position) { file->f_pos = position; }

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
    loff_t base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = file->f_pos;
        break;
    case SEEK_END:
        base = file->f_inode->i_size;
        break;
    default:
        return -EINVAL;
    }
    /* A position past the end is allowed; a negative one is refused and leaves f_pos as it was.
       With size 10, SEEK_END and -3 give 7. */
    if (base + offset < 0)
        return -EINVAL;
    file->f_pos = base + offset;
    return file->f_pos;
}

/* Every buffer a test hands the stand-in is kernel memory, so a read or write made with the
 * address limit of user space is refused, as the kernel's access check refuses a kernel
 * address. */
static bool kernel_buffers_allowed(void) { return segment_eq(get_fs(), KERNEL_DS); }

ssize_t vfs_read(struct file *file, char __user *buffer, size_t count, loff_t *pos)
{
    struct inode *inode = file->f_inode;
    size_t available;
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!kernel_buffers_allowed())
        return -EFAULT;
    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    /* At or past the end a read returns 0 and leaves *pos alone. */
    if (*pos >= inode->i_size)
        return 0;
    available = (size_t)(inode->i_size - *pos);
    if (count > available)
        count = available;
    /* The size may exceed the stored bytes. With size 100, 10 bytes stored, position 8 and count
       20, 2 bytes are copied and 18 are zeroed. */
    if ((size_t)*pos < inode->i_data_len) {
        size_t stored = min(count, inode->i_data_len - (size_t)*pos);
        memcpy(buffer, inode->i_data + *pos, stored);
        memset(buffer + stored, 0, count - stored);
    } else {
        memset(buffer, 0, count);
    }
    *pos += (loff_t)count;
    return (ssize_t)count;
}

/* Sizes the file; only bytes ever written take memory, the rest reads as zeros. */
static void resize(struct inode *inode, loff_t size, size_t stored)
{
    /* Shrinking keeps the allocation and lowers i_data_len only. A later growth clears from that
       length on, so bytes cut off earlier do not come back. */
    if (stored > inode->i_data_len) {
        char *data = realloc(inode->i_data, stored);
        if (!data)
            abort();
        memset(data + inode->i_data_len, 0, stored - inode->i_data_len);
        inode->i_data = data;
    }
    inode->i_data_len = stored;
    inode->i_size = size;
}

ssize_t vfs_write(struct file *file, const char __user *buffer, size_t count, loff_t *pos)
{
    struct inode *inode = file->f_inode;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!kernel_buffers_allowed())
        return -EFAULT;
    /* Append mode overrides the caller's position, which afterwards points behind the new data. */
    if (file->f_flags & O_APPEND)
        *pos = inode->i_size;
    /* max keeps a larger size: with size 100, 10 bytes stored and 5 written at 20, the stored
       length becomes 25, bytes 10 to 19 are zeros and the size stays 100. */
    if (*pos + (loff_t)count > (loff_t)inode->i_data_len)
        resize(inode, max(inode->i_size, *pos + (loff_t)count), (size_t)*pos + count);
    memcpy(inode->i_data + *pos, buffer, count);
    *pos += (loff_t)count;
    return (ssize_t)count;
}

int vfs_getattr(struct path *path, struct kstat *stat)
{
    struct inode *inode = path->dentry->d_inode;
    if (inode->i_sb && inode->i_sb->s_getattr_error)
        return inode->i_sb->s_getattr_error;
    stat->ino = inode->i_ino;
    stat->mode = inode->i_mode;
    stat->nlink = inode->i_nlink;
    stat->size = inode->i_size;
    return 0;
}

int vfs_unlink(struct inode *dir, struct dentry *dentry)
{
    /* Permission on the directory is checked first, so without it the caller does not learn
       whether the file exists. */
    int error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
    if (error)
        return error;
    if (!dentry->d_inode)
        return -ENOENT;
    if (S_ISDIR(dentry->d_inode->i_mode))
        return -EISDIR;
    if (dentry->d_inode->i_nlink)
        --dentry->d_inode->i_nlink;
    dentry->d_hashed = false;
    return 0;
}

int break_lease(struct inode *inode, unsigned int mode)
{
    struct file_lock *lock;
    (void)mode;
    /* A lease is not broken or waited for; while one is on the inode, the call reports
       -EWOULDBLOCK. */
    for (lock = inode->i_flock; lock; lock = lock->fl_next)
        if (lock->fl_flags & FL_LEASE)
            return -EWOULDBLOCK;
    return 0;
}

int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset,
                         size_t count)
{
    struct file_lock *lock;
    /* The end is inclusive: offset 10 and count 5 cover 10 to 14, so a lock starting at 14
       conflicts and one starting at 15 does not. */
    loff_t end = offset + (loff_t)count - 1;
    (void)read_write;
    (void)filp;
    if (count == 0)
        return 0;
    for (lock = inode->i_flock; lock; lock = lock->fl_next)
        if (!(lock->fl_flags & FL_LEASE) && lock->fl_start <= end && lock->fl_end >= offset)
            return -EAGAIN;
    return 0;
}

int do_truncate(struct dentry *dentry, loff_t start, unsigned int time_attrs, struct file *filp)
{
    struct inode *inode = dentry->d_inode;
    (void)time_attrs;
    (void)filp;
    if (start < 0)
        return -EINVAL;
    /* The mutex is taken here, so the caller must not hold it. */
    mutex_lock(&inode->i_mutex);
    /* With 10 bytes stored, truncating to 4 keeps 4, while extending to 100 changes the size and
       stores nothing more. */
    resize(inode, start, min(inode->i_data_len, (size_t)start));
    mutex_unlock(&inode->i_mutex);
    return 0;
}
