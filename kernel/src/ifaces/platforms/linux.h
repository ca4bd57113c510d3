#ifndef TIRN_IFACES_PLATFORMS_LINUX_H
#define TIRN_IFACES_PLATFORMS_LINUX_H

/* The platform helpers of platform.h on the Linux kernel. */

#include <linux/atomic.h>
#include <linux/gfp.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/vmalloc.h>

#define TIRN_PATH_SIZE 4096

typedef struct mutex tirn_mutex_t;
typedef spinlock_t tirn_simple_lock_t;
typedef struct list_head tirn_list_head;

static inline void *tirn_alloc(size_t size) { return kmalloc(size, GFP_KERNEL); }
static inline void *tirn_zalloc(size_t size) { return kzalloc(size, GFP_KERNEL); }
static inline void tirn_free(const void *ptr) { kfree(ptr); }

/* Virtually contiguous: for buffers whose size user space chooses. */
static inline void *tirn_large_alloc(size_t size) { return vmalloc(size); }
static inline void tirn_large_free(void *ptr) { vfree(ptr); }

/* One page holds any path the kernel hands out. */
static inline char *tirn_alloc_path(void) { return (char *)__get_free_page(GFP_KERNEL); }
static inline void tirn_free_path(char *path)
{
    if (path)
        free_page((unsigned long)path);
}

#endif
