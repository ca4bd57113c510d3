#ifndef UKSHIM_LINUX_COMPILER_H
#define UKSHIM_LINUX_COMPILER_H

/* Address-space annotations only matter to the kernel's static checker. */
#define __user
#define __kernel
#define __iomem
#define __force
#define __rcu
#define __percpu

#define __used __attribute__((__used__))
#define __maybe_unused __attribute__((__unused__))
#ifndef __always_inline
#define __always_inline inline __attribute__((__always_inline__))
#endif
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define barrier() __asm__ __volatile__("" ::: "memory")
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))

#endif
