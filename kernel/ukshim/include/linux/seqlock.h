/*
 * Joins a spin lock, which serialises writers, to a counter they raise on entry and on exit, so
 * that a reader can notice a write without taking the lock.
 */
#ifndef UKSHIM_LINUX_SEQLOCK_H
#define UKSHIM_LINUX_SEQLOCK_H

#include <linux/atomic.h>
#include <linux/spinlock.h>

typedef struct seqcount {
    unsigned sequence;
} seqcount_t;

typedef struct {
    struct seqcount seqcount;
    spinlock_t lock;
} seqlock_t;

#define __SEQLOCK_UNLOCKED(name)                                                                   \
    {                                                                                              \
        {0}, __SPIN_LOCK_UNLOCKED(name)                                                            \
    }
#define DEFINE_SEQLOCK(name) seqlock_t name = __SEQLOCK_UNLOCKED(name)

static inline void write_seqlock(seqlock_t *sl)
{
    /* The lock comes first so that one writer at a time moves the counter: 0 becomes 1, and odd
       means a write is under way. */
    spin_lock(&sl->lock);
    __atomic_add_fetch(&sl->seqcount.sequence, 1, __ATOMIC_SEQ_CST);
}

static inline void write_sequnlock(seqlock_t *sl)
{
    /* Raised while the lock is still held, 1 to 2, so the next writer starts from an even count. */
    __atomic_add_fetch(&sl->seqcount.sequence, 1, __ATOMIC_SEQ_CST);
    spin_unlock(&sl->lock);
}

/* Returns the count as it stands, odd included; waiting and comparing are left to the reader. */
static inline unsigned read_seqcount_raw(const seqcount_t *s)
{
    return __atomic_load_n(&s->sequence, __ATOMIC_SEQ_CST);
}

#endif
