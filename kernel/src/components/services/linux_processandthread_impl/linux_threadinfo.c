/* The process and thread that perform an intercepted operation: ids, environment, controlling
 * terminal, root directory and UTS namespace of the calling task, taken when the object is
 * made. */
#include <linux/atomic.h>
#include <linux/fs_struct.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/path.h>
#include <linux/sched.h>
#include <linux/tty.h>
#include <linux/uaccess.h>

#include "ifaces/app_ctrl.h"
#include "ifaces/platform.h"
#include "components/services/linux_processandthread_impl/linux_threadinfo.h"
#include "platforms/linux/glue.h"

static const char tirnTopRoot[] = "/";

typedef struct LinuxThreadInfo {
    IThreadInfo i_IThreadInfo;
    void (*delete)(struct LinuxThreadInfo *self);
    atomic_t mRefCnt;
    pid_t mPID;
    pid_t mTID;
    unsigned long mEnvSize;
    char *mEnv;
    unsigned long mTTY;
    char *mPath;
    const char *mRootDir;                /* inside mPath, or the fixed "/" */
    struct dentry *mRootDentry;          /* one reference until mRootDir is made */
    struct vfsmount *mRootMount;         /* one reference until mRootDir is made */
    struct uts_namespace *mUtsNamespace; /* not counted */
} LinuxThreadInfo;

static LinuxThreadInfo *threadInfo(void *self) { return self; }

static void threadInfoGet(void *self) { atomic_inc(&threadInfo(self)->mRefCnt); }
static pid_t threadInfoProcessId(void *self) { return threadInfo(self)->mPID; }
static pid_t threadInfoThreadId(void *self) { return threadInfo(self)->mTID; }
static unsigned long threadInfoEnvironmentSize(void *self) { return threadInfo(self)->mEnvSize; }
static const char *threadInfoEnvironment(void *self) { return threadInfo(self)->mEnv; }
static unsigned long threadInfoControllingTTY(void *self) { return threadInfo(self)->mTTY; }
static struct uts_namespace *threadInfoUtsNamespace(void *self)
{
    return threadInfo(self)->mUtsNamespace;
}

static void dropRoot(LinuxThreadInfo *this)
{
    if (this->mRootDentry)
        dput(this->mRootDentry);
    if (this->mRootMount)
        mntput(this->mRootMount);
    this->mRootDentry = NULL;
    this->mRootMount = NULL;
}

/* Made on first use without a lock: one caller at a time. */
static const char *threadInfoRootDir(void *self)
{
    LinuxThreadInfo *this = self;
    ISystemRoot *root;
    char *text;

    if (this->mRootDir)
        return this->mRootDir;
    if (!this->mPath)
        this->mPath = tirn_alloc_path();
    if (!this->mPath) {
        printk(KERN_WARNING "tirn: Not getting a single free page!\n");
        return NULL;
    }
    if (!this->mRootDentry || !this->mRootMount) {
        this->mRootDir = tirnTopRoot;
        return this->mRootDir;
    }
    root = TIRN_Portability()->systemRoot();
    text = tirn__d_namespace_path(
        this->mRootDentry, this->mRootMount, root->directoryEntry(root->object),
        root->mountPoint(root->object), this->mPath, TIRN_PATH_SIZE, NULL, NULL);
    if (!text) {
        /* The root stays held, so that a later call names it instead of taking the task for
         * one without a root. */
        printk(KERN_CRIT "tirn: threadInfo:rootDir: tirn__d_namespace_path returned NULL\n");
        return NULL;
    }
    this->mRootDir = text;
    dropRoot(this);
    return this->mRootDir;
}

static void deleteLinuxThreadInfo(LinuxThreadInfo *self)
{
    if (!atomic_dec_and_test(&self->mRefCnt))
        return;
    if (self->mEnv)
        tirn_large_free(self->mEnv);
    tirn_free_path(self->mPath);
    dropRoot(self);
    tirn_free(self);
}

static void threadInfoDelete(void *self) { deleteLinuxThreadInfo(self); }

static const LinuxThreadInfo template_LinuxThreadInfo = {
    .i_IThreadInfo =
        {
            .get = threadInfoGet,
            .processId = threadInfoProcessId,
            .threadId = threadInfoThreadId,
            .environmentSize = threadInfoEnvironmentSize,
            .environment = threadInfoEnvironment,
            .controllingTTY = threadInfoControllingTTY,
            .rootDir = threadInfoRootDir,
            .utsNamespace = threadInfoUtsNamespace,
            .object = NULL,
            .delete = threadInfoDelete,
        },
    .delete = deleteLinuxThreadInfo,
    .mRefCnt = ATOMIC_INIT(1),
};

/* The process's environment block as it lies in its memory. User space chooses its size, so it
 * goes to virtually contiguous memory; a block that faults part way is no environment. */
static void copyEnvironment(LinuxThreadInfo *this, struct mm_struct *mm)
{
    unsigned long size = mm->env_end > mm->env_start ? mm->env_end - mm->env_start : 0;

    if (!size)
        return;
    this->mEnv = tirn_large_alloc(size);
    if (!this->mEnv)
        return;
    if (probe_kernel_read(this->mEnv, (const void *)mm->env_start, size)) {
        tirn_large_free(this->mEnv);
        this->mEnv = NULL;
        return;
    }
    this->mEnvSize = size;
}

IThreadInfo *newLinuxThreadInfo(void)
{
    LinuxThreadInfo *this = tirn_alloc(sizeof(*this));
    struct task_struct *task = current;
    struct mm_struct *mm;
    struct path root;

    if (!this)
        return NULL;
    *this = template_LinuxThreadInfo;
    this->i_IThreadInfo.object = this;
    if (!task) {
        printk(KERN_CRIT "tirn: proc is NULL\n");
        tirn_free(this);
        return NULL;
    }
    this->mPID = task->tgid;
    this->mTID = task->pid;

    task_lock(task);
    if (task->signal && task->signal->tty) {
        dev_t device = tty_devnum(task->signal->tty);
        this->mTTY = (unsigned long)tirn_old_device(device);
    }
    this->mUtsNamespace = getUtsNamespace(task);
    /* get_task_mm would take the task lock again. */
    mm = task->mm;
    if (mm)
        atomic_inc(&mm->mm_users);
    if (task->fs) {
        tirn_get_fs_root_and_pwd(task->fs, &root, NULL);
        this->mRootMount = root.mnt;
        this->mRootDentry = root.dentry;
    }
    task_unlock(task);

    if (mm) {
        copyEnvironment(this, mm);
        mmput(mm);
    }
    return &this->i_IThreadInfo;
}
