#ifndef TIRN_IFACES_PROCESS_EXCLUDER_H
#define TIRN_IFACES_PROCESS_EXCLUDER_H

/* The interceptor core's process excluder: processes registered with it and made active have
 * their own file accesses left alone. */

#include <linux/types.h>

struct files_struct;

/* The core's record of one registered process; opaque to the modules. */
typedef struct ProcessExcluded ProcessExcluded;

typedef struct IProcessExcluder {
    /* None when the core refuses. */
    ProcessExcluded *(*registerProcess)(void *self, pid_t pid, pid_t tid,
                                        struct files_struct *files);
    void (*deregisterProcess)(void *self, ProcessExcluded *record);
    ProcessExcluded *(*active)(void *self, ProcessExcluded *record);
    ProcessExcluded *(*idle)(void *self, ProcessExcluded *record);
    void *object;
    void (*delete)(void *self);
} IProcessExcluder;

#endif
