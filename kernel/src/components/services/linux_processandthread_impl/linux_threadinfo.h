#ifndef TIRN_LINUX_THREADINFO_H
#define TIRN_LINUX_THREADINFO_H

#include "ifaces/process_and_thread.h"

/* The calling process and thread; NULL without memory or without a current task. */
IThreadInfo *newLinuxThreadInfo(void);

#endif
