/* The information on one intercepted file operation, as the interceptor core builds its vetting
 * requests from it. The dentry, mount and inode are borrowed from the operation in progress,
 * except where a constructor looked them up itself and so holds them (mHeld). */
#include <linux/atomic.h>
#include <linux/dcache.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/mount.h>
#include <linux/namei.h>
#include <linux/path.h>

#include "ifaces/app_ctrl.h"
#include "ifaces/platform.h"
#include "components/services/linux_filesystem_impl/linux_fileinfo.h"
#include "components/services/linux_filesystem_impl/linux_filesysteminfo.h"
#include "platforms/linux/glue.h"
#include "platforms/linux/vfs_mount.h"

/* Any of O_WRONLY, O_RDWR, O_CREAT, O_TRUNC and O_APPEND. */
#define TIRN_WRITE_FLAGS (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)

static const char tirnUnknownName[] = "<<unknown>>";
static const char tirnNoName[] = "";

typedef struct LinuxFileInfo {
    IFileInfo i_IFileInfo;
    void (*delete)(struct LinuxFileInfo *self);
    atomic_t mRefCnt;
    EFilesystemOperation mOperation;
    const char *mFilename; /* inside mPath, or one of the fixed texts above */
    int mFlags;
    int mMode;
    unsigned long mIno;
    unsigned int mWriteCount;
    struct inode *mInode;       /* borrowed; when set, the writer count is read live */
    struct dentry *mDentry;     /* borrowed */
    struct vfsmount *mVFSMount; /* borrowed */
    /* The reference a constructor took itself (by name, by descriptor) and keeps for the
     * object's life: dentry, mount and inode above are read after the constructor returns, and
     * nothing else holds them. Empty when the caller's operation holds them. */
    struct path mHeld;
    u64 mDevice;
    u32 mDeviceMajor;
    u32 mDeviceMinor;
    char *mPath;
    char *mDeviceName;
    char *mFSType;
    bool mIsNonRootNamespace;
    bool mIsInProcessMntNamespace;
} LinuxFileInfo;

static LinuxFileInfo *info(void *self) { return self; }

static void fileInfoGet(void *self) { atomic_inc(&info(self)->mRefCnt); }
static EFilesystemOperation fileInfoOperation(void *self) { return info(self)->mOperation; }
static const char *fileInfoFilename(void *self) { return info(self)->mFilename; }
static int fileInfoFlags(void *self) { return info(self)->mFlags; }
static int fileInfoMode(void *self) { return info(self)->mMode; }
static unsigned long fileInfoInode(void *self) { return info(self)->mIno; }
static bool fileInfoIsWritable(void *self) { return (info(self)->mFlags & TIRN_WRITE_FLAGS) != 0; }
static u64 fileInfoDevice(void *self) { return info(self)->mDevice; }
static u32 fileInfoDeviceMajor(void *self) { return info(self)->mDeviceMajor; }
static u32 fileInfoDeviceMinor(void *self) { return info(self)->mDeviceMinor; }
static bool fileInfoIsNonRootNamespace(void *self) { return info(self)->mIsNonRootNamespace; }
static bool fileInfoIsInProcessNamespace(void *self)
{
    return info(self)->mIsInProcessMntNamespace;
}

static unsigned int writersOf(struct inode *inode)
{
    int count = atomic_read(&inode->i_writecount);
    return count > 0 ? (unsigned int)count : 0;
}

static unsigned int fileInfoIsWritableAnywhere(void *self)
{
    LinuxFileInfo *this = self;
    return this->mInode ? writersOf(this->mInode) : this->mWriteCount;
}

/* Made on first use and kept; not locked, so one caller at a time. */
static const char *fileInfoDeviceName(void *self)
{
    LinuxFileInfo *this = self;
    if (!this->mDeviceName && this->mVFSMount)
        this->mDeviceName = copyString(getDeviceName(this->mVFSMount));
    return this->mDeviceName;
}

static const char *fileInfoFsType(void *self)
{
    LinuxFileInfo *this = self;
    if (!this->mFSType && this->mVFSMount)
        this->mFSType = copyString(fsTypeName(this->mVFSMount));
    return this->mFSType;
}

static bool fileInfoFsObjects(void *self, struct dentry **dentry, struct vfsmount **mnt)
{
    LinuxFileInfo *this = self;
    if (!this->mDentry || !this->mVFSMount)
        return false;
    if (dentry)
        *dentry = this->mDentry;
    if (mnt)
        *mnt = this->mVFSMount;
    return true;
}

static bool fileInfoIsDeleted(void *self)
{
    struct dentry *dentry = info(self)->mDentry;
    return dentry && !IS_ROOT(dentry) && d_unhashed(dentry);
}

static void deleteLinuxFileInfo(LinuxFileInfo *self)
{
    if (!atomic_dec_and_test(&self->mRefCnt))
        return;
    if (self->mHeld.dentry)
        path_put(&self->mHeld);
    tirn_free_path(self->mPath);
    tirn_free(self->mDeviceName);
    tirn_free(self->mFSType);
    tirn_free(self);
}

static void fileInfoDelete(void *self) { deleteLinuxFileInfo(self); }

static const LinuxFileInfo template_LinuxFileInfo = {
    .i_IFileInfo =
        {
            .get = fileInfoGet,
            .operation = fileInfoOperation,
            .filename = fileInfoFilename,
            .flags = fileInfoFlags,
            .mode = fileInfoMode,
            .inode = fileInfoInode,
            .isWritable = fileInfoIsWritable,
            .isWritableAnywhere = fileInfoIsWritableAnywhere,
            .device = fileInfoDevice,
            .deviceMajor = fileInfoDeviceMajor,
            .deviceMinor = fileInfoDeviceMinor,
            .deviceName = fileInfoDeviceName,
            .fsType = fileInfoFsType,
            .fsObjects = fileInfoFsObjects,
            .isDeleted = fileInfoIsDeleted,
            .isNonRootNamespace = fileInfoIsNonRootNamespace,
            .isInProcessNamespace = fileInfoIsInProcessNamespace,
            .object = NULL,
            .delete = fileInfoDelete,
        },
    .delete = deleteLinuxFileInfo,
    .mRefCnt = ATOMIC_INIT(1),
    .mOperation = EFS_Open,
    .mFilename = tirnNoName,
    .mIsNonRootNamespace = false,
    .mIsInProcessMntNamespace = true,
};

static LinuxFileInfo *allocLinuxFileInfo(EFilesystemOperation operation, bool logFailure)
{
    LinuxFileInfo *this = tirn_alloc(sizeof(*this));
    if (!this) {
        if (logFailure)
            printk(KERN_ERR "tirn: Not enought memory for a file info object!\n");
        return NULL;
    }
    *this = template_LinuxFileInfo;
    this->i_IFileInfo.object = this;
    this->mOperation = operation;
    return this;
}

/* A constructor that cannot go on: nothing was handed out yet, so the record goes at once. */
static void discard(LinuxFileInfo *this)
{
    tirn_free_path(this->mPath);
    tirn_free(this);
}

/* A record with its page for the path; NULL when either is missing. */
static LinuxFileInfo *allocWithPage(EFilesystemOperation operation, bool logFailure)
{
    LinuxFileInfo *this = allocLinuxFileInfo(operation, logFailure);

    if (!this)
        return NULL;
    this->mPath = tirn_alloc_path();
    if (!this->mPath) {
        printk(KERN_WARNING "tirn: Not getting a single free page!\n");
        discard(this);
        return NULL;
    }
    return this;
}

/* The name as the calling process's mount namespace sees it, from the system root. */
static bool makePath(LinuxFileInfo *this, struct dentry *dentry, struct vfsmount *mnt)
{
    ISystemRoot *root = TIRN_Portability()->systemRoot();
    char *text = tirn__d_namespace_path(
        dentry, mnt, root->directoryEntry(root->object), root->mountPoint(root->object),
        this->mPath, TIRN_PATH_SIZE, &this->mIsNonRootNamespace, &this->mIsInProcessMntNamespace);
    this->mDentry = dentry;
    this->mVFSMount = mnt;
    if (!text)
        return false;
    this->mFilename = text;
    return true;
}

static void takeDevice(LinuxFileInfo *this, struct inode *inode)
{
    dev_t device = inode->i_sb->s_dev;
    this->mDevice = tirn_old_device(device);
    this->mDeviceMajor = MAJOR(device);
    this->mDeviceMinor = MINOR(device);
}

static void takeInode(LinuxFileInfo *this, struct inode *inode, bool live)
{
    this->mMode = inode->i_mode;
    this->mIno = inode->i_ino;
    if (live)
        this->mInode = inode;
    takeDevice(this, inode);
}

/* The mode comes from the inode: the name is what was looked up, so its inode is what the
 * operation meets, whatever mode a creating caller asked for. */
IFileInfo *newLinuxFileInfo(EFilesystemOperation operation, const char *name, int flags, int mode)
{
    LinuxFileInfo *this;
    struct path path;

    if (!name || kern_path(name, LOOKUP_FOLLOW, &path))
        return NULL;
    this = allocWithPage(operation, false);
    if (!this) {
        path_put(&path);
        return NULL;
    }
    if (!makePath(this, path.dentry, path.mnt))
        printk(KERN_WARNING "tirn: newLinuxFileInfo: tirn__d_namespace_path returned NULL\n");
    this->mFlags = flags;
    if (path.dentry->d_inode) {
        takeInode(this, path.dentry->d_inode, false);
        this->mWriteCount = writersOf(path.dentry->d_inode);
    }
    this->mHeld = path; /* the lookup's reference, given back when the object goes */
    return &this->i_IFileInfo;
}

IFileInfo *newLinuxFileInfoFromFd(EFilesystemOperation operation, int fd)
{
    LinuxFileInfo *this = allocWithPage(operation, false);
    struct file *file;

    if (!this)
        return NULL;
    file = fget(fd);
    if (!file) {
        discard(this);
        return NULL;
    }
    if (!makePath(this, file->f_path.dentry, file->f_path.mnt))
        printk(KERN_WARNING "tirn: newLinuxFileInfoFromFd: tirn__d_namespace_path returned NULL\n");
    this->mFlags = file->f_flags;
    if (file->f_path.dentry->d_inode)
        takeInode(this, file->f_path.dentry->d_inode, true);
    this->mHeld = file->f_path;
    path_get(&this->mHeld); /* the descriptor may be closed while the object lives */
    fput(file);
    return &this->i_IFileInfo;
}

IFileInfo *newLinuxFileInfoFromFile(EFilesystemOperation operation, struct file *file)
{
    LinuxFileInfo *this;

    if (!file || !file->f_path.dentry || !file->f_path.mnt)
        return NULL;
    this = allocWithPage(operation, true);
    if (!this)
        return NULL;
    makePath(this, file->f_path.dentry, file->f_path.mnt);
    this->mFlags = file->f_flags;
    if (file->f_path.dentry->d_inode)
        takeInode(this, file->f_path.dentry->d_inode, true);
    return &this->i_IFileInfo;
}

IFileInfo *newLinuxFileInfoFromDirectoryEntry(EFilesystemOperation operation, struct dentry *dentry,
                                              struct vfsmount *mnt, int flags, int mode)
{
    LinuxFileInfo *this;
    struct inode *inode;

    if (!dentry || !mnt) {
        printk(KERN_ERR "tirn: Constructor called with insufficient data!\n");
        return NULL;
    }
    this = allocWithPage(operation, true);
    if (!this)
        return NULL;
    if (!makePath(this, dentry, mnt))
        printk(KERN_WARNING
               "tirn: newLinuxFileInfoFromDirectoryEntry: tirn__d_namespace_path returned NULL\n");
    this->mFlags = flags;
    inode = dentry->d_inode;
    if (inode)
        takeInode(this, inode, true);
    /* A creating caller knows the mode before the inode has it. */
    if (mode > 0)
        this->mMode = mode;
    return &this->i_IFileInfo;
}

IFileInfo *newLinuxFileInfoFromInode(EFilesystemOperation operation, struct inode *inode, int flags)
{
    LinuxFileInfo *this;

    if (!inode) {
        printk(KERN_ERR "tirn: No inode in constructor!\n");
        return NULL;
    }
    this = allocLinuxFileInfo(operation, true);
    if (!this)
        return NULL;
    this->mFilename = tirnUnknownName;
    this->mIsNonRootNamespace = false;
    this->mFlags = flags;
    takeInode(this, inode, true);
    return &this->i_IFileInfo;
}
