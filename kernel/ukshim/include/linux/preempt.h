#ifndef UKSHIM_LINUX_PREEMPT_H
#define UKSHIM_LINUX_PREEMPT_H

#include <linux/compiler.h>

/* Stand-in tasks are threads that nothing preempts on the kernel's terms. */
#define preempt_disable() barrier()
#define preempt_enable() barrier()

#endif
