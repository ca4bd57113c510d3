/* The information on one mount or unmount, named against the system root. */
#include <linux/atomic.h>
#include <linux/dcache.h>
#include <linux/fs.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/mount.h>
#include <linux/namei.h>
#include <linux/string.h>

#include "ifaces/app_ctrl.h"
#include "ifaces/platform.h"
#include "components/services/linux_filesystem_impl/linux_filesysteminfo.h"
#include "platforms/linux/glue.h"
#include "platforms/linux/vfs_mount.h"

/* Filled once by the constructor and, apart from the reference count, not changed by the methods
   here, so readers take no lock. */
typedef struct LinuxFilesystemInfo {
    IFilesystemInfo i_IFilesystemInfo;
    void (*delete)(struct LinuxFilesystemInfo *self);
    /* Starts at one for the creator; `get` adds a reference and `delete` drops one. */
    atomic_t mRefCnt;
    EFilesystemOperation mOperation;
    /* Owned copy, and set in any object the constructor returns: both fill functions fail without
       it. */
    char *mDeviceName;
    /* Owned copy; NULL for a mount that came without a directory name, or when the copy found no
       memory. */
    char *mMountPoint;
    char *mType;
    /* The three device numbers stay zero unless the device name led to a block-device node. */
    u64 mDevice;
    u32 mDeviceMajor;
    u32 mDeviceMinor;
    /* Set for an unmount; a mount leaves it at zero. */
    int mPropagationCount;
} LinuxFilesystemInfo;

/* The length includes the closing zero byte, so "ext4" takes 5 bytes. The caller owns the copy and
   releases it with `tirn_free`. */
char *copyString(const char *text)
{
    size_t length;
    char *copy;

    if (!text)
        return NULL;
    length = strlen(text) + 1;
    copy = tirn_alloc(length);
    if (copy)
        memcpy(copy, text, length);
    return copy;
}

/* The name belongs to the filesystem type: do not free it, and copy it if it must outlast the
   mount, as `fillUnmount` does. `mnt` itself must not be NULL. */
const char *fsTypeName(struct vfsmount *mnt)
{
    return mnt->mnt_sb && mnt->mnt_sb->s_type ? mnt->mnt_sb->s_type->name : NULL;
}

static LinuxFilesystemInfo *fsInfo(void *self) { return self; }

static void filesystemInfoGet(void *self) { atomic_inc(&fsInfo(self)->mRefCnt); }
static EFilesystemOperation filesystemInfoOperation(void *self) { return fsInfo(self)->mOperation; }
static const char *filesystemInfoDeviceName(void *self) { return fsInfo(self)->mDeviceName; }
static const char *filesystemInfoMountPoint(void *self) { return fsInfo(self)->mMountPoint; }
static const char *filesystemInfoType(void *self) { return fsInfo(self)->mType; }
static u64 filesystemInfoDevice(void *self) { return fsInfo(self)->mDevice; }
static u32 filesystemInfoDeviceMajor(void *self) { return fsInfo(self)->mDeviceMajor; }
static u32 filesystemInfoDeviceMinor(void *self) { return fsInfo(self)->mDeviceMinor; }
static int filesystemInfoPropagationCount(void *self) { return fsInfo(self)->mPropagationCount; }

/* Ignores the reference count. It serves the last `delete` and the constructor's failure path,
   where some of the texts may not have been made yet. */
static void freeLinuxFilesystemInfo(LinuxFilesystemInfo *self)
{
    tirn_free(self->mDeviceName);
    tirn_free(self->mMountPoint);
    tirn_free(self->mType);
    tirn_free(self);
}

/* Drops one reference; whoever drops the last one frees the texts and the object. */
static void deleteLinuxFilesystemInfo(LinuxFilesystemInfo *self)
{
    if (atomic_dec_and_test(&self->mRefCnt))
        freeLinuxFilesystemInfo(self);
}

static void filesystemInfoDelete(void *self) { deleteLinuxFilesystemInfo(self); }

/* Copied over each new object. Fields not named here start as zero or NULL, which the fill
   functions rely on when they test whether a text has been made. */
static const LinuxFilesystemInfo template_LinuxFilesystemInfo = {
    .i_IFilesystemInfo =
        {
            .get = filesystemInfoGet,
            .operation = filesystemInfoOperation,
            .deviceName = filesystemInfoDeviceName,
            .mountPoint = filesystemInfoMountPoint,
            .type = filesystemInfoType,
            .device = filesystemInfoDevice,
            .deviceMajor = filesystemInfoDeviceMajor,
            .deviceMinor = filesystemInfoDeviceMinor,
            .propagationCount = filesystemInfoPropagationCount,
            .object = NULL,
            .delete = filesystemInfoDelete,
        },
    .delete = deleteLinuxFilesystemInfo,
    .mRefCnt = ATOMIC_INIT(1),
    .mOperation = EFS_Mount,
    .mPropagationCount = 0,
};

/* An allocated copy of the path against the system root; NULL when there is none. */
static char *absolutePath(struct dentry *dentry, struct vfsmount *mnt)
{
    ISystemRoot *root = TIRN_Portability()->systemRoot();
    char *page = tirn_alloc_path();
    char *text;
    char *copy = NULL;

    if (!page)
        return NULL;
    /* The text is built in the borrowed page, so it must be copied before the page is given back. */
    text = tirn__d_path(dentry, mnt, root->directoryEntry(root->object),
                        root->mountPoint(root->object), page, TIRN_PATH_SIZE, NULL);
    if (!text) {
        const char *type = fsTypeName(mnt);
        /* A root entry is excluded because it can be unhashed without having been deleted. */
        printk(KERN_CRIT
               "tirn: tirn__d_path failed for mnt=0x%p fstype=%s, dentry=0x%p deleted=%d\n",
               (void *)mnt, type ? type : "(null)", (void *)dentry,
               !IS_ROOT(dentry) && d_unhashed(dentry) ? 1 : 0);
    } else {
        copy = copyString(text);
    }
    tirn_free_path(page);
    return copy;
}

/* The device numbers of a block-device node, in both forms. */
static void takeBlockDevice(LinuxFilesystemInfo *this, struct inode *inode)
{
    dev_t device;

    /* `i_rdev` names a device just for device nodes; for another kind of inode the numbers keep
       their zeros. */
    if (!inode || !S_ISBLK(inode->i_mode))
        return;
    device = inode->i_rdev;
    this->mDevice = tirn_old_device(device);
    this->mDeviceMajor = MAJOR(device);
    this->mDeviceMinor = MINOR(device);
}

/* The device named by `name`: its absolute path, and its numbers when it is a block device. */
static char *lookUpDevice(LinuxFilesystemInfo *this, const char *name)
{
    struct path path;
    char *text;

    /* `kern_path` returns zero on success and then holds a reference on the path; on failure there
       is nothing to put. Following links turns a symbolic link to a device into the node itself. */
    if (!name || kern_path(name, LOOKUP_FOLLOW, &path))
        return NULL;
    text = absolutePath(path.dentry, path.mnt);
    /* Done even when the path text could not be made: the numbers are then kept while the caller
       falls back to the name as given. The inode must be read before `path_put` lets go of the
       entry. */
    takeBlockDevice(this, path.dentry->d_inode);
    path_put(&path);
    return text;
}

/* Resolves names where it can and keeps the caller's spelling where it cannot. A missing type does
   not fail the mount; a missing device name does. */
static bool fillMount(LinuxFilesystemInfo *this, const char *deviceName, const char *directoryName,
                      const char *type)
{
    struct path path;

    this->mType = copyString(type);
    this->mDeviceName = lookUpDevice(this, deviceName);
    /* Names such as "proc" need not be paths. If the lookup finds nothing, the name itself is
       recorded. */
    if (!this->mDeviceName)
        this->mDeviceName = copyString(deviceName);
    if (!this->mDeviceName)
        return false;
    /* No directory name is accepted and leaves the mount point NULL. */
    if (!directoryName)
        return true;
    if (!kern_path(directoryName, LOOKUP_FOLLOW, &path)) {
        this->mMountPoint = absolutePath(path.dentry, path.mnt);
        path_put(&path);
    }
    if (!this->mMountPoint)
        this->mMountPoint = copyString(directoryName);
    return true;
}

/* Takes its facts from the mount found at the directory. A failure may leave some texts set; the
   constructor frees them. */
static bool fillUnmount(LinuxFilesystemInfo *this, const char *directoryName, const char *type)
{
    struct path path;
    const char *mountDevice;
    bool done = false;

    if (!directoryName || kern_path(directoryName, LOOKUP_FOLLOW, &path))
        return false;
    /* The directory must be the root of a mount. With a filesystem mounted on /mnt, "/mnt" passes
       and "/mnt/sub" on that same filesystem is refused. */
    if (path.dentry != path.mnt->mnt_root)
        goto out;
    this->mMountPoint = absolutePath(path.dentry, path.mnt);
    if (!this->mMountPoint)
        this->mMountPoint = copyString(directoryName);
    if (!this->mMountPoint)
        goto out;
    mountDevice = getDeviceName(path.mnt);
    if (mountDevice) {
        /* Without a block device behind the superblock the name, "tmpfs" for example, is a label
           and not a path, so it is copied without a lookup. */
        if (path.mnt->mnt_sb->s_bdev)
            this->mDeviceName = lookUpDevice(this, mountDevice);
        if (!this->mDeviceName)
            this->mDeviceName = copyString(mountDevice);
    }
    if (!this->mDeviceName)
        goto out;
    /* The type recorded in the superblock wins; the caller's text serves when that is missing or
       could not be copied. */
    this->mType = copyString(fsTypeName(path.mnt));
    if (!this->mType)
        this->mType = copyString(type);
    /* Must come before `path_put`, while the mount is still held. */
    this->mPropagationCount = countPropagationPoints(path.mnt);
    done = true;
/* Each exit after a successful `kern_path` passes here, so the path reference is dropped once on
   success and failure alike. */
out:
    path_put(&path);
    return done;
}

/* Copies the template, then lets the operation choose the fill function. The object returned
   carries one reference, which the caller releases through `delete`. */
IFilesystemInfo *newLinuxFilesystemInfo(EFilesystemOperation operation, const char *deviceName,
                                        const char *directoryName, const char *type)
{
    LinuxFilesystemInfo *this = tirn_alloc(sizeof(*this));
    bool made;

    if (!this) {
        printk(KERN_ERR "tirn: tirn_alloc() failed\n");
        return NULL;
    }
    *this = template_LinuxFilesystemInfo;
    /* The template cannot know the object's address. Callers pass this pointer back as `self`, so
       it must be set before the interface is handed out. */
    this->i_IFilesystemInfo.object = this;
    this->mOperation = operation;
    if (operation == EFS_Mount)
        made = fillMount(this, deviceName, directoryName, type);
    else if (operation == EFS_Umount)
        made = fillUnmount(this, directoryName, type);
    else
        made = false;
    /* Nobody else has seen the object yet, so it is freed directly without going through the
       count. An operation that is neither mount nor unmount ends here too. */
    if (!made) {
        freeLinuxFilesystemInfo(this);
        return NULL;
    }
    return &this->i_IFilesystemInfo;
}
