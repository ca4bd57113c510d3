/*
 * Describes the task behind an operation through function-pointer tables: the factory creates a
 * thread-information object, which then answers for its ids, environment, terminal, root and UTS
 * namespace.
 */
#ifndef TIRN_IFACES_PROCESS_AND_THREAD_H
#define TIRN_IFACES_PROCESS_AND_THREAD_H

#include <linux/types.h>

struct uts_namespace;

/* The process and thread that perform an operation. Counted. */
typedef struct IThreadInfo {
    void (*get)(void *self);
    pid_t (*processId)(void *self);
    pid_t (*threadId)(void *self);
    unsigned long (*environmentSize)(void *self);
    const char *(*environment)(void *self);
    unsigned long (*controllingTTY)(void *self);
    const char *(*rootDir)(void *self);
    struct uts_namespace *(*utsNamespace)(void *self);
    void *object;
    void (*delete)(void *self);
} IThreadInfo;

/* A singleton: `delete` does nothing. */
typedef struct IThreadAndProcessFactory {
    /* Takes no task argument, so a caller cannot choose whose information it gets. */
    IThreadInfo *(*newThreadInfo)(void *self);
    void *object;
    void (*delete)(void *self);
} IThreadAndProcessFactory;

#endif
