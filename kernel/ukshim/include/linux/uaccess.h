#ifndef UKSHIM_LINUX_UACCESS_H
#define UKSHIM_LINUX_UACCESS_H

#include <linux/errno.h>
#include <linux/types.h>

/* User memory is the test's own memory, except one poisoned page (see ukshim.h): a copy that
 * reaches it stops there, as a copy that faults does, and reports the bytes not copied. */
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);
long strncpy_from_user(char *dst, const char __user *src, long count);

/* A kernel write that answers -EFAULT where a plain store would fault: into the stand-in's
 * read-only kernel image or the faulting user page. */
long probe_kernel_write(void *dst, const void *src, size_t size);

/* The address limit: kernel code widens it to pass kernel buffers to calls made for user
 * buffers. Per thread, as the kernel's is per task. */
typedef struct {
    unsigned long seg;
} mm_segment_t;

#define KERNEL_DS ((mm_segment_t){~0UL})
#define USER_DS ((mm_segment_t){0x7ffffffff000UL})
mm_segment_t get_fs(void);
void set_fs(mm_segment_t fs);
#define segment_eq(a, b) ((a).seg == (b).seg)
#define get_ds() KERNEL_DS

#define VERIFY_READ 0
#define VERIFY_WRITE 1
#define access_ok(type, addr, size) ((void)(type), (void)(addr), (void)(size), 1)

/* The value is read into a promoted, non-const temporary (little-endian, so the low bytes are
 * the value), which keeps `ptr` to const data copyable. */
#define get_user(x, ptr)                                                                           \
    ({                                                                                             \
        __typeof__(*(ptr) + 0) __gu_val = 0;                                                       \
        int __gu_err = copy_from_user(&__gu_val, (ptr), sizeof(*(ptr))) ? -EFAULT : 0;             \
        (x) = (__typeof__(*(ptr)))(__gu_err ? 0 : __gu_val);                                       \
        __gu_err;                                                                                  \
    })

#define put_user(x, ptr)                                                                           \
    ({                                                                                             \
        __typeof__(*(ptr)) __pu_val = (x);                                                         \
        copy_to_user((ptr), &__pu_val, sizeof(__pu_val)) ? -EFAULT : 0;                            \
    })

#endif
