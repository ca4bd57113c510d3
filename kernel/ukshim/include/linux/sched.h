#ifndef UKSHIM_LINUX_SCHED_H
#define UKSHIM_LINUX_SCHED_H

#include <linux/spinlock.h>
#include <linux/types.h>

struct cred;
struct files_struct;
struct fs_struct;
struct mm_struct;
struct nsproxy;
struct pid_namespace;
struct signal_struct;

#define TASK_COMM_LEN 16

/* A stand-in task: what the modules read of the kernel's. Tests make tasks and choose, per
 * thread, which one is `current` (see ukshim.h). */
struct task_struct {
    spinlock_t alloc_lock; /* task_lock */
    pid_t pid;
    pid_t tgid;
    struct fs_struct *fs;
    struct nsproxy *nsproxy;
    const struct cred *real_cred; /* objective: how others see the task */
    const struct cred *cred;      /* subjective: how the task acts */
    struct mm_struct *mm;
    struct signal_struct *signal;
    struct files_struct *files; /* opaque to the stand-in */
    char comm[TASK_COMM_LEN];
};

struct task_struct *ukshim_get_current(void);
#define current (ukshim_get_current())

static inline void task_lock(struct task_struct *task) { spin_lock(&task->alloc_lock); }
static inline void task_unlock(struct task_struct *task) { spin_unlock(&task->alloc_lock); }

/* The caller holds rcu_read_lock. */
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);

/* Sleeps for this many jiffies; no signal ends it. */
long schedule_timeout_uninterruptible(long timeout);

#endif
