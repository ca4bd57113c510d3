/* Processes as the platform objects read them: threads sharing a process, credentials with an
 * override, the signal record and its controlling terminal, the memory map with its environment
 * area, the descriptor table; and the device numbers of filesystems and device nodes. Per-task
 * state lives in records of its own beside the task, found by the task, and goes at reset. */
#include <stdlib.h>
#include <string.h>

#include <linux/cred.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/fs_struct.h>
#include <linux/kdev_t.h>
#include <linux/mm.h>
#include <linux/tty.h>
#include <linux/uaccess.h>

#include <ukshim/process.h>
#include <ukshim/ukshim.h>

#include "vfs_internal.h"

/* Builds the kernel records that hang on a task and answers the kernel calls that read them.
   state_of finds or creates the one record of a task, and the setters fill a part of it and point
   the task's cred, signal or mm at that part. Descriptors go through table_of instead, so that
   threads reach their leader's table. ukshim_process_reset frees the records, after which those
   task pointers must not be followed. */
#define MAX_FDS 16

struct process_state {
    /* The key of the record: state_of compares this pointer, not the pid. */
    struct task_struct *task;
    struct task_struct *thread; /* a thread this record made, freed with it */
    struct cred cred;
    struct signal_struct signal;
    struct tty_driver driver;
    struct tty_struct tty;
    struct mm_struct mm;
    void *environment; /* the bytes of an environment area that does not fault */
    /* A filled slot holds one reference taken with get_file; a null slot is free. */
    struct file *fds[MAX_FDS];
    struct process_state *next;
};

static struct process_state *states;
/* Any object stands for a block device: the modules only ask whether there is one. */
static int block_device_token;

/* Adds a zeroed record on first use, so callers need no null check: running out of memory ends in
   ukshim_fatal. */
static struct process_state *state_of(struct task_struct *task)
{
    struct process_state *state;
    for (state = states; state; state = state->next)
        if (state->task == task)
            return state;
    state = calloc(1, sizeof(*state));
    if (!state)
        ukshim_fatal("out of memory building a process");
    state->task = task;
    state->next = states;
    states = state;
    return state;
}

/* Copies the leader whole, so the thread keeps its tgid and the cred, signal and mm pointers of
   that moment. A record first attached to the leader later is not seen by the thread. */
struct task_struct *ukshim_thread_new(struct task_struct *leader, int tid)
{
    struct task_struct *thread = calloc(1, sizeof(*thread));
    if (!thread)
        ukshim_fatal("out of memory building a thread");
    *thread = *leader;
    /* The copy would otherwise carry the state of the leader's lock. */
    spin_lock_init(&thread->alloc_lock);
    thread->pid = tid;
    /* This makes the reset free the thread, and makes table_of pass over its record. */
    state_of(thread)->thread = thread;
    return thread;
}

/* suid follows uid, and sgid and fsgid follow gid; only euid, fsuid and egid can differ from them. */
void ukshim_task_override_creds(struct task_struct *task, unsigned uid, unsigned euid,
                                unsigned fsuid, unsigned gid, unsigned egid)
{
    struct cred *cred = &state_of(task)->cred;
    cred->uid = cred->suid = KUIDT_INIT(uid);
    cred->euid = KUIDT_INIT(euid);
    cred->fsuid = KUIDT_INIT(fsuid);
    cred->gid = cred->sgid = cred->fsgid = KGIDT_INIT(gid);
    cred->egid = KGIDT_INIT(egid);
    task->cred = cred;
}

/* A negative major gives the task a signal record without a terminal. */
void ukshim_task_set_tty(struct task_struct *task, int major, int minor_start, int index)
{
    struct process_state *state = state_of(task);
    atomic_set(&state->signal.live, 1);
    state->signal.tty = NULL;
    if (major >= 0) {
        state->driver.major = major;
        state->driver.minor_start = minor_start;
        state->tty.driver = &state->driver;
        state->tty.index = index;
        state->signal.tty = &state->tty;
    }
    task->signal = &state->signal;
}

/* The index is added to the packed number, so major 4, minor_start 64 and index 1 give device
   4:65. */
dev_t tty_devnum(struct tty_struct *tty)
{
    return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
}

/* With fault_at below size only the first fault_at bytes are copied, yet the range keeps its full
   length: size 10 and fault_at 4 copy 4 bytes and leave 6 of the range beyond them. Any fault_at
   from size upwards gives an ordinary heap area. */
void ukshim_task_set_environment(struct task_struct *task, const void *env, size_t size,
                                 size_t fault_at)
{
    struct process_state *state = state_of(task);
    unsigned char *area;
    if (fault_at < size) {
        area = ukshim_user_before_fault(fault_at);
        memcpy(area, env, fault_at);
    } else {
        /* malloc(0) may return null, which would pass for running out of memory, so an empty
           environment gets one byte. */
        area = malloc(size ? size : 1);
        if (!area)
            ukshim_fatal("out of memory building a process");
        memcpy(area, env, size);
        free(state->environment);
        state->environment = area;
    }
    /* This is the task's own hold, which get_task_mm adds to. */
    atomic_set(&state->mm.mm_users, 1);
    state->mm.env_start = (unsigned long)area;
    state->mm.env_end = (unsigned long)area + size;
    task->mm = &state->mm;
}

int ukshim_task_mm_users(struct task_struct *task)
{
    return task->mm ? atomic_read(&task->mm->mm_users) : -1;
}

struct mm_struct *get_task_mm(struct task_struct *task)
{
    struct mm_struct *mm;
    task_lock(task);
    mm = task->mm;
    if (mm)
        atomic_inc(&mm->mm_users);
    task_unlock(task);
    return mm;
}

/* A balanced get and put take the count from 1 to 2 and back. One put too many reaches 0 and is
   fatal; the map itself is part of the process record and is not freed here. */
void mmput(struct mm_struct *mm)
{
    if (atomic_dec_return(&mm->mm_users) < 1)
        ukshim_fatal("mmput of a memory map nobody holds");
}

/* A partial copy is reported as -EFAULT too, not as a count of bytes left. */
long probe_kernel_read(void *dst, const void *src, size_t size)
{
    return copy_from_user(dst, (const void __user *)src, size) ? -EFAULT : 0;
}

void ukshim_task_set_pwd(struct task_struct *task, struct vfsmount *mnt, struct dentry *dentry)
{
    task->fs->pwd.mnt = mnt;
    task->fs->pwd.dentry = dentry;
}

/* Threads share their process's table: the leader's, found by the thread-group id. */
static struct process_state *table_of(struct task_struct *task)
{
    struct process_state *state;
    /* With leader 100 and thread 101, both of tgid 100, the search stops at the record of task
       100. Records of made threads are skipped whatever their pid. */
    for (state = states; state; state = state->next)
        if (state->task->pid == task->tgid && !state->thread)
            return state;
    return state_of(task);
}

/* Takes the lowest free descriptor and a reference for the table, so the caller still has its own
   reference to drop. */
int ukshim_task_install_file(struct task_struct *task, struct file *file)
{
    struct process_state *state = table_of(task);
    int fd;
    for (fd = 0; fd < MAX_FDS; ++fd)
        if (!state->fds[fd]) {
            state->fds[fd] = get_file(file);
            return fd;
        }
    ukshim_fatal("descriptor table full");
}

/* fd must be one that is still open in this table; its reference is dropped here. */
void ukshim_task_close_fd(struct task_struct *task, int fd)
{
    struct process_state *state = table_of(task);
    fput(state->fds[fd]);
    state->fds[fd] = NULL;
}

/* Looks in the table of the current task. A negative number arrives as a large unsigned one and
   fails the bound. The caller owns the returned reference and drops it with fput. */
struct file *fget(unsigned int fd)
{
    struct process_state *state = table_of(current);
    struct file *file = fd < MAX_FDS ? state->fds[fd] : NULL;
    return file ? get_file(file) : NULL;
}

void ukshim_sb_set_device(struct super_block *sb, unsigned major, unsigned minor,
                          int on_block_device)
{
    sb->s_dev = MKDEV(major, minor);
    sb->s_bdev = on_block_device ? (struct block_device *)&block_device_token : NULL;
}

void ukshim_vfs_set_rdev(struct dentry *dentry, unsigned major, unsigned minor)
{
    dentry->d_inode->i_rdev = MKDEV(major, minor);
}

/* Threads from ukshim_thread_new are freed with their records, so pointers to them end here as
   well. */
void ukshim_process_reset(void)
{
    while (states) {
        struct process_state *state = states;
        states = state->next;
        free(state->environment);
        free(state->thread);
        free(state);
    }
}
