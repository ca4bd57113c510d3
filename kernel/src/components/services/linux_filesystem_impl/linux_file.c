/* The file object through which the interceptor core opens, reads, writes, truncates and
 * unlinks files inside the kernel. A caller must not use one object from two threads at once. */
#include <linux/cred.h>
#include <linux/err.h>
#include <linux/fcntl.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/namei.h>
#include <linux/uaccess.h>

#include "ifaces/platform.h"
#include "components/services/linux_filesystem_impl/linux_file.h"
#include "platforms/linux/glue.h"
#include "platforms/linux/kernel_symbols.h"

/* Wraps a struct file in a reference-counted IFile object. An object starts closed, or already
   open when cloned from a caller's file; each way of opening ends in keepFile, which records the
   file and how it was obtained, and close uses that record to undo the right side effects. Opening
   an open object gives -EBUSY, and operations that need a file give -EBADF on a closed one. Reads
   and writes go through one helper at the file's own position, which a clone shares with its
   caller. */
#define TIRN_INT_MAX ((int)(~0U >> 1))

/* How the kernel file was obtained. */
typedef enum EOpenType { Dentry = 0, Exec = 1, Cloned = 2 } EOpenType;

typedef struct LinuxFile {
    IFile i_IFile;
    void (*delete)(struct LinuxFile *self);
    atomic_t mRefCnt;
    EOpenType mOpenType;
    bool mWritable;
    struct file *mFile; /* one reference held while open */
    loff_t mOffset;     /* a clone's position to restore on close */
} LinuxFile;

/* The function is called through a looked-up address and a cast, so the compiler cannot check this
   type: it must match the running kernel's do_truncate. */
typedef int (*tirn_do_truncate_t)(struct dentry *dentry, loff_t start, unsigned int time_attrs,
                                  struct file *filp);

static void linuxFileGet(void *self) { atomic_inc(&((LinuxFile *)self)->mRefCnt); }

/* Takes over one reference to the file, which linuxFileClose drops. It clears mOffset, so a clone
   must set its position afterwards. */
static void keepFile(LinuxFile *this, struct file *file, EOpenType type)
{
    this->mFile = file;
    this->mOpenType = type;
    this->mOffset = 0;
}

static int linuxFileOpenDentry(void *self, struct dentry *dentry, struct vfsmount *mnt, int flags,
                               bool checkPermissions)
{
    LinuxFile *this = self;
    struct path path = {.mnt = mnt, .dentry = dentry};
    struct inode *inode;
    struct file *file;
    int access;
    int error = 0;

    if (this->mFile)
        return -EBUSY;
    if (!dentry || !mnt)
        return -EINVAL;
    /* O_TRUNC changes the file even with O_RDONLY, so it counts as write access here, both for the
       permission check and for mWritable. */
    access = ACC_MODE(flags);
    if (flags & O_TRUNC)
        access |= MAY_WRITE;
    if (flags & O_APPEND)
        access |= MAY_APPEND;
    /* Assigned, not only raised: a refused write open must not leave a later read open
     * looking writable. */
    this->mWritable = (access & MAY_WRITE) != 0;

    inode = dentry->d_inode;
    if (!inode)
        return -ENOENT;
    if (S_ISLNK(inode->i_mode))
        return -ELOOP;
    if (S_ISDIR(inode->i_mode) && (flags & O_ACCMODE) == O_RDWR)
        return -EISDIR;

    /* Write access is checked whatever checkPermissions says. A read is checked only on request
       and only when the caller's fsuid is not the file's owner. */
    if (access & MAY_WRITE)
        error = inode_permission(inode, access);
    else if (checkPermissions && !uid_eq(current_fsuid(), inode->i_uid))
        error = inode_permission(inode, access);
    if (error)
        return error;

    file = dentry_open(&path, flags, current_cred());
    if (IS_ERR(file))
        return PTR_ERR(file);
    /* Types the tests above let through, such as a directory opened read-only, are turned away
       here; the new file has to be put, as keepFile has not taken it yet. */
    if (!S_ISREG(file_inode(file)->i_mode)) {
        fput(file);
        return -EBADF;
    }
    keepFile(this, file, Dentry);
    return 0;
}

static int linuxFileOpen(void *self, const char *name, int flags, bool checkPermissions)
{
    LinuxFile *this = self;
    struct path path;
    struct file *file;
    int error;

    if (this->mFile)
        return -EBUSY;
    if (!name)
        return -EINVAL;
    error = kern_path(name, LOOKUP_FOLLOW, &path);
    if (error)
        return error;
    error = linuxFileOpenDentry(self, path.dentry, path.mnt, flags, checkPermissions);
    /* An opened file holds its own reference to the path, so the one from the lookup is dropped on
       success and failure alike. */
    path_put(&path);
    if (error != -ENOTDIR)
        return error;

    /* Some filesystems (NFSv4 among them) refuse an open by dentry; the open by name works. */
    file = filp_open(name, flags, 0);
    if (IS_ERR(file)) {
        error = (int)PTR_ERR(file);
        printk(KERN_ERR "tirn: NFSv4 backup route failure %d\n\n", error);
        return error;
    }
    /* mWritable needs no update: the attempt by dentry already set it from the same flags. */
    keepFile(this, file, Dentry);
    return 0;
}

static int linuxFileOpenExec(void *self, const char *name)
{
    LinuxFile *this = self;
    struct file *file;

    if (this->mFile)
        return -EBUSY;
    /* open_exec also denies writing to the file while it is held. The Exec type makes close lift
       that again. */
    file = open_exec(name);
    if (IS_ERR(file))
        return PTR_ERR(file);
    keepFile(this, file, Exec);
    return 0;
}

static bool linuxFileIsOpen(void *self) { return ((LinuxFile *)self)->mFile != NULL; }
static bool linuxFileIsWritable(void *self) { return ((LinuxFile *)self)->mWritable; }

static int linuxFileClose(void *self)
{
    LinuxFile *this = self;
    int result = 0;

    if (!this->mFile)
        return -EBADF;
    switch (this->mOpenType) {
    case Exec:
        /* Ends the write denial made by open_exec. It must come before fput, which may drop the
           last reference to the file. */
        allow_write_access(this->mFile);
        break;
    case Cloned: {
        /* The caller's file: give it back where it was. The result is that position, kept
         * from reading as an error when it is beyond an int. */
        loff_t position = vfs_llseek(this->mFile, this->mOffset, SEEK_SET);
        /* A position of 3000000000 would turn negative as an int, so 2147483647 is returned
           instead. An error from the seek is negative already and passes through. */
        result = position > TIRN_INT_MAX ? TIRN_INT_MAX : (int)position;
        break;
    }
    case Dentry:
        break;
    }
    fput(this->mFile);
    this->mFile = NULL;
    this->mOffset = 0;
    this->mWritable = false;
    return result;
}

static s64 linuxFileLength(void *self)
{
    LinuxFile *this = self;
    struct kstat stat;

    if (!this->mFile)
        return -EBADF;
    /* If the filesystem cannot give its attributes, the size cached in the inode is used. */
    if (vfs_getattr(&this->mFile->f_path, &stat))
        return i_size_read(file_inode(this->mFile));
    return stat.size;
}

static s64 linuxFileSeek(void *self, s64 offset, int whence)
{
    LinuxFile *this = self;

    if (!this->mFile)
        return -EBADF;
    if (whence > SEEK_MAX)
        return -EINVAL;
    return vfs_llseek(this->mFile, offset, whence);
}

/* A read or write at the file's own position into a kernel buffer. */
static s64 transfer(LinuxFile *this, char *buffer, size_t count, bool write)
{
    mm_segment_t limit;
    s64 result;

    if (!this->mFile)
        return -EBADF;
    /* vfs_read and vfs_write expect a user-space buffer; widening the address limit lets them
       accept a kernel one. The old limit must be restored on every way out, or the task's later
       user-pointer checks would accept kernel addresses. */
    limit = get_fs();
    set_fs(KERNEL_DS);
    if (write)
        result = vfs_write(this->mFile, (const char __user *)buffer, count, &this->mFile->f_pos);
    else
        result = vfs_read(this->mFile, (char __user *)buffer, count, &this->mFile->f_pos);
    set_fs(limit);
    return result;
}

static s64 linuxFileRead(void *self, void *buffer, size_t count)
{
    return transfer(self, buffer, count, false);
}

static s64 linuxFileWrite(void *self, const void *buffer, size_t count)
{
    return transfer(self, (char *)buffer, count, true);
}

static int linuxFileUnlink(void *self)
{
    LinuxFile *this = self;
    struct dentry *dentry;
    struct dentry *parent;
    struct inode *dir;
    int error;

    if (!this->mFile)
        return -EBADF;
    dentry = this->mFile->f_path.dentry;
    if (dentry->d_inode && S_ISDIR(dentry->d_inode->i_mode))
        return -EISDIR;
    parent = dentry->d_parent;
    if (!parent)
        return -ENOTDIR;
    dir = parent->d_inode;
    if (!dir)
        return -ENOENT;
    /* vfs_unlink requires the parent directory's inode to be locked. The extra dentry reference
       keeps the dentry valid across the call. */
    tirn_inode_lock(dir);
    dget(dentry);
    error = vfs_unlink(dir, dentry);
    dput(dentry);
    tirn_inode_unlock(dir);
    return error;
}

static int linuxFileTruncate(void *self, s64 length)
{
    LinuxFile *this = self;
    tirn_do_truncate_t kernelDoTruncate = (tirn_do_truncate_t)tirn_get_symbol(do_truncate);
    struct dentry *dentry;
    struct inode *inode;
    int error;

    if (length < 0)
        return -EINVAL;
    if (!this->mFile)
        return -EBADF;
    dentry = this->mFile->f_path.dentry;
    inode = dentry->d_inode;
    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;
    if (!(this->mFile->f_mode & FMODE_WRITE))
        return -EINVAL;
    if (IS_RDONLY(inode))
        return -EROFS;
    if (length > (s64)MAX_NON_LFS && !(this->mFile->f_flags & O_LARGEFILE))
        return -EINVAL;
    if (IS_APPEND(inode))
        return -EPERM;

    /* Claims write access for the duration, failing with -ETXTBSY while the file is being
       executed. From here on each path must reach put_write_access. */
    error = get_write_access(inode);
    if (error)
        return error;
    if (inode->i_flock) {
        loff_t size = i_size_read(inode);
        /* Lease holders must give way before the size changes; only then are mandatory locks
           tested. */
        error = break_lease(inode, O_WRONLY);
        if (!error && mandatory_lock(inode))
            error = locks_mandatory_area(FLOCK_VERIFY_WRITE, inode, this->mFile,
                                         length < size ? length : size,
                                         (size_t)(length < size ? size - length : length - size));
    }
    if (!error)
        error = kernelDoTruncate(dentry, length, 0, this->mFile);
    put_write_access(inode);
    return error;
}

static void deleteLinuxFile(LinuxFile *self)
{
    /* Each get needs a matching delete; only the last one closes the file and frees the object. An
       open clone thus gets its caller's position restored here as well. */
    if (!atomic_dec_and_test(&self->mRefCnt))
        return;
    if (self->mFile)
        linuxFileClose(self);
    tirn_free(self);
}

static void linuxFileDelete(void *self) { deleteLinuxFile(self); }

/* New objects start as a copy of this, with one reference that belongs to the creator. */
static const LinuxFile template_LinuxFile = {
    .i_IFile =
        {
            .get = linuxFileGet,
            .open = linuxFileOpen,
            .openDentry = linuxFileOpenDentry,
            .openExec = linuxFileOpenExec,
            .isOpen = linuxFileIsOpen,
            .isWritable = linuxFileIsWritable,
            .close = linuxFileClose,
            .length = linuxFileLength,
            .seek = linuxFileSeek,
            .read = linuxFileRead,
            .write = linuxFileWrite,
            .unlink = linuxFileUnlink,
            .truncate = linuxFileTruncate,
            .object = NULL,
            .delete = linuxFileDelete,
        },
    .delete = deleteLinuxFile,
    .mRefCnt = ATOMIC_INIT(1),
    .mOpenType = Dentry,
    .mWritable = false,
    .mFile = NULL,
    .mOffset = 0,
};

static LinuxFile *allocLinuxFile(void)
{
    LinuxFile *this = tirn_alloc(sizeof(*this));
    if (!this)
        return NULL;
    *this = template_LinuxFile;
    /* The template cannot know the copy's address, and the interface functions receive this
       pointer as self, so it must be set before the object is handed out. */
    this->i_IFile.object = this;
    return this;
}

IFile *newLinuxFile(void)
{
    LinuxFile *this = allocLinuxFile();
    return this ? &this->i_IFile : NULL;
}

/* Only a regular file is worth a file object. */
static bool verifyFile(struct file *file)
{
    struct dentry *dentry = file ? file->f_path.dentry : NULL;
    return dentry && dentry->d_inode && S_ISREG(dentry->d_inode->i_mode);
}

IFile *cloneLinuxFile(struct file *file)
{
    LinuxFile *this;
    loff_t position;

    if (!verifyFile(file))
        return NULL;
    this = allocLinuxFile();
    if (!this)
        return NULL;
    /* The additional reference lets the object outlive the caller's own use of the file, and close
       drops only this one. */
    keepFile(this, get_file(file), Cloned);
    this->mWritable = (file->f_mode & FMODE_WRITE) != 0;
    /* Seeking by 0 from the current position reads it without moving it. A file that cannot seek
       gives a negative result. */
    position = vfs_llseek(file, 0, SEEK_CUR);
    if (position < 0) {
        /* Gives back the reference taken above. The object is freed directly, since
           deleteLinuxFile would close it and seek the caller's file. */
        fput(file);
        tirn_free(this);
        return NULL;
    }
    this->mOffset = position;
    return &this->i_IFile;
}
