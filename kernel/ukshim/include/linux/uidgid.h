/*
 * Wraps user and group ids in separate one-member structures, so the compiler rejects mixing them
 * with each other or with plain integers. C cannot compare structures with ==, hence uid_eq and
 * gid_eq.
 */
#ifndef UKSHIM_LINUX_UIDGID_H
#define UKSHIM_LINUX_UIDGID_H

#include <linux/types.h>

typedef struct {
    u32 val;
} kuid_t;

typedef struct {
    u32 val;
} kgid_t;

#define KUIDT_INIT(value) ((kuid_t){value})
#define KGIDT_INIT(value) ((kgid_t){value})
#define GLOBAL_ROOT_UID KUIDT_INIT(0)

static inline u32 __kuid_val(kuid_t uid) { return uid.val; }
static inline u32 __kgid_val(kgid_t gid) { return gid.val; }

static inline bool uid_eq(kuid_t left, kuid_t right) { return left.val == right.val; }
static inline bool gid_eq(kgid_t left, kgid_t right) { return left.val == right.val; }

#endif
