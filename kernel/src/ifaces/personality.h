#ifndef TIRN_IFACES_PERSONALITY_H
#define TIRN_IFACES_PERSONALITY_H

#include <linux/types.h>

/* The credentials of the task that performs an operation. Counted. */
typedef struct IPersonality {
    void (*get)(void *self);
    u32 (*uid)(void *self);
    u32 (*euid)(void *self);
    u32 (*fsuid)(void *self);
    u32 (*gid)(void *self);
    u32 (*egid)(void *self);
    void *object;
    void (*delete)(void *self);
} IPersonality;

/* A singleton: `delete` does nothing. */
typedef struct IPersonalityFactory {
    IPersonality *(*newPersonality)(void *self);
    void *object;
    void (*delete)(void *self);
} IPersonalityFactory;

#endif
