/*
 * Supplies small macros that kernel code takes for granted: array length, container lookup,
 * comparisons and assertions. A true BUG_ON condition traps at once, while WARN_ON logs the place
 * through printk and carries on.
 */
#ifndef UKSHIM_LINUX_KERNEL_H
#define UKSHIM_LINUX_KERNEL_H

#include <stdarg.h>
#include <stdio.h>

#include <linux/compiler.h>
#include <linux/printk.h>
#include <linux/types.h>

/* Holds for real arrays only; for a pointer, such as an array parameter, it divides the pointer's
   size by the element's. */
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))

#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

/* The chosen argument is evaluated twice, so min(i++, n) may advance i twice. */
#define min(x, y) ((x) < (y) ? (x) : (y))
#define max(x, y) ((x) > (y) ? (x) : (y))
/* Both sides are cast before comparing: min_t(unsigned, -1, 5) gives 5, because -1 becomes the
   largest unsigned value. */
#define min_t(type, x, y) ((type)(x) < (type)(y) ? (type)(x) : (type)(y))
#define max_t(type, x, y) ((type)(x) > (type)(y) ? (type)(x) : (type)(y))

#define BUG() __builtin_trap()
#define BUG_ON(cond)                                                                               \
    do {                                                                                           \
        if (unlikely(cond))                                                                        \
            BUG();                                                                                 \
    } while (0)
/* The condition is evaluated once and its truth is the macro's value, so it can stand inside an
   if. */
#define WARN_ON(cond)                                                                              \
    ({                                                                                             \
        int __warn = !!(cond);                                                                     \
        if (unlikely(__warn))                                                                      \
            printk(KERN_WARNING "WARNING: %s:%d\n", __FILE__, __LINE__);                           \
        unlikely(__warn);                                                                          \
    })

#define might_sleep()                                                                              \
    do {                                                                                           \
    } while (0)

#endif
