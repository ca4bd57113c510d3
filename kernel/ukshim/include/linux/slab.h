#ifndef UKSHIM_LINUX_SLAB_H
#define UKSHIM_LINUX_SLAB_H

#include <linux/gfp.h>
#include <linux/types.h>

/* What kmalloc(0) answers: not NULL, yet never to be touched. */
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
void kfree(const void *ptr);

#endif
