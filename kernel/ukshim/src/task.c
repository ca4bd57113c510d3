/* Stand-in tasks: a pid in the initial pid namespace, credentials, a file-system context and a
 * namespace proxy. Each test thread chooses its `current`; a thread that chose none runs as a
 * task without file-system context or namespaces. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <linux/cred.h>
#include <linux/pid_namespace.h>
#include <linux/uaccess.h>

#include <ukshim/ukshim.h>

#include "vfs_internal.h"

/* Makes tasks for tests and tracks which one each thread runs as. A new task goes on a shared list
   guarded by tasks_lock, where lookup by pid finds it; the choice of current task and the address
   limit are per thread and need no lock. The reset frees the whole list, so no task pointer may be
   used after it. */
struct pid_namespace init_pid_ns;

struct stand_in_task {
    /* The parts the task points to are embedded, so one free releases the task together with its
       credentials, fs context and nsproxy. */
    struct task_struct task;
    struct cred cred;
    struct fs_struct fs;
    struct nsproxy nsproxy;
    struct stand_in_task *next;
};

/* Threads of a test make tasks of their own at the same time. */
static pthread_mutex_t tasks_lock = PTHREAD_MUTEX_INITIALIZER;
static struct stand_in_task *tasks;
/* Static storage makes this all zeros, so a thread without a chosen task acts with fsuid 0. */
static struct cred root_cred;
static struct task_struct bare_task = {
    .alloc_lock = __SPIN_LOCK_UNLOCKED(bare), .pid = 0, .cred = &root_cred};
static __thread struct task_struct *thread_current;
static __thread mm_segment_t thread_fs = {0x7ffffffff000UL};

struct task_struct *ukshim_get_current(void)
{
    return thread_current ? thread_current : &bare_task;
}
void ukshim_set_current(struct task_struct *task) { thread_current = task; }

mm_segment_t get_fs(void) { return thread_fs; }
void set_fs(mm_segment_t fs) { thread_fs = fs; }

struct uts_namespace *ukshim_uts_new(const char *nodename)
{
    struct uts_namespace *uts = calloc(1, sizeof(*uts));
    if (!uts)
        abort();
    atomic_set(&uts->count, 1);
    /* The zeroed allocation and the -1 keep the name terminated; a longer name is cut. */
    strncpy(uts->name.nodename, nodename, sizeof(uts->name.nodename) - 1);
    return uts;
}

void ukshim_uts_free(struct uts_namespace *uts) { free(uts); }

struct task_struct *ukshim_task_new(int pid, struct mnt_namespace *ns, struct uts_namespace *uts,
                                    unsigned int fsuid, int with_fs)
{
    struct stand_in_task *entry = calloc(1, sizeof(*entry));
    if (!entry)
        abort();
    spin_lock_init(&entry->task.alloc_lock);
    entry->task.pid = entry->task.tgid = pid;
    entry->cred.fsuid = entry->cred.uid = entry->cred.euid = KUIDT_INIT(fsuid);
    entry->task.cred = entry->task.real_cred = &entry->cred;
    /* One namespace is enough for an nsproxy, whose other pointer then stays NULL. */
    if (ns || uts) {
        atomic_set(&entry->nsproxy.count, 1);
        entry->nsproxy.mnt_ns = ns;
        entry->nsproxy.uts_ns = uts;
        entry->nsproxy.pid_ns = &init_pid_ns;
        entry->task.nsproxy = &entry->nsproxy;
    }
    /* Root and working directory come from the mount namespace, so with_fs has no effect without
       one. No references are taken, which keeps the counts at 0. */
    if (with_fs && ns) {
        spin_lock_init(&entry->fs.lock);
        entry->fs.users = 1;
        entry->fs.root.mnt = &ns->root->mnt;
        entry->fs.root.dentry = ns->root->mnt.mnt_root;
        entry->fs.pwd = entry->fs.root;
        entry->task.fs = &entry->fs;
    }
    pthread_mutex_lock(&tasks_lock);
    entry->next = tasks;
    tasks = entry;
    pthread_mutex_unlock(&tasks_lock);
    return &entry->task;
}

void ukshim_task_set_root(struct task_struct *task, struct vfsmount *mnt, struct dentry *dentry)
{
    task->fs->root.mnt = mnt;
    task->fs->root.dentry = dentry;
    task->fs->pwd = task->fs->root;
}

int ukshim_task_fs_users(struct task_struct *task) { return task->fs ? task->fs->users : -1; }

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
    struct stand_in_task *entry;
    if (ns != &init_pid_ns)
        return NULL;
    pthread_mutex_lock(&tasks_lock);
    /* New tasks are put in front, so of two tasks with one pid the later one is found. */
    for (entry = tasks; entry && entry->task.pid != nr; entry = entry->next)
        ;
    pthread_mutex_unlock(&tasks_lock);
    return entry ? &entry->task : NULL;
}

void ukshim_process_reset(void);

void ukshim_tasks_reset(void)
{
    /* Runs while the tasks still exist and before tasks_lock is taken. */
    ukshim_process_reset();
    pthread_mutex_lock(&tasks_lock);
    while (tasks) {
        struct stand_in_task *entry = tasks;
        tasks = entry->next;
        free(entry);
    }
    pthread_mutex_unlock(&tasks_lock);
    /* Clears the calling thread's choice only; another thread must choose again before it uses its
       current task. */
    thread_current = NULL;
}
