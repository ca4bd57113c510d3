#ifndef UKSHIM_LINUX_PROCESSOR_H
#define UKSHIM_LINUX_PROCESSOR_H

#include <sched.h>

/* A spinning reader yields, so the writer it waits for gets the processor on a loaded machine. */
#define cpu_relax() sched_yield()

#endif
