#ifndef UKSHIM_LINUX_JIFFIES_H
#define UKSHIM_LINUX_JIFFIES_H

#include <linux/types.h>

#define HZ 1000
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))

/* Milliseconds of the monotonic clock. */
unsigned long ukshim_jiffies(void);
#define jiffies ukshim_jiffies()

static inline unsigned long msecs_to_jiffies(unsigned int m) { return m; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)

#endif
