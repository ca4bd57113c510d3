#ifndef UKSHIM_LINUX_MM_H
#define UKSHIM_LINUX_MM_H

/* Pages: the kernel declares vmalloc_to_page here; the stand-in keeps it beside vmap. */
#include <asm/page.h>
#include <linux/atomic.h>
#include <linux/gfp.h>
#include <linux/page-flags.h>
#include <linux/sched.h>
#include <linux/types.h>
#include <linux/vmalloc.h>

/* A process's memory map: what the modules read of it is where its environment block lies. */
struct mm_struct {
    atomic_t mm_users;
    unsigned long arg_start, arg_end, env_start, env_end;
};

/* The task's memory map with a user reference, NULL for a task without one; mmput drops it.
 * get_task_mm takes task_lock itself. */
struct mm_struct *get_task_mm(struct task_struct *task);
void mmput(struct mm_struct *mm);

/* A kernel read that survives a fault: 0, or -EFAULT when any byte could not be read (the
 * kernel declares it with the user copies). */
long probe_kernel_read(void *dst, const void *src, size_t size);

#endif
