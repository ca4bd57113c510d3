/*
 * Backs spin locks with pthread mutexes, so a waiting thread may sleep instead of spinning. The
 * irq, irqsave and bh forms all come down to spin_lock and spin_unlock, which makes them
 * interchangeable here, though not in a real kernel.
 */
#ifndef UKSHIM_LINUX_SPINLOCK_H
#define UKSHIM_LINUX_SPINLOCK_H

#include <linux/mutex.h>

/* A spin lock is an error-checking mutex: no preemption or interrupts exist to be turned off,
 * but nesting and unbalanced unlocks are still caught. */
typedef struct {
    pthread_mutex_t lock;
} spinlock_t;

/* Makes a static lock usable without a call to spin_lock_init; the name argument is not used. */
#define __SPIN_LOCK_UNLOCKED(name)                                                                 \
    {                                                                                              \
        PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP                                                    \
    }
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

void spin_lock_init(spinlock_t *lock);

/* A second lock by the owner returns EDEADLK, so it ends in the misuse handler instead of hanging. */
static inline void spin_lock(spinlock_t *lock)
{
    int error = pthread_mutex_lock(&lock->lock);
    if (error)
        ukshim_lock_misuse("spin_lock", error);
}

/* Returns 1 when taken and 0 when the lock is held, even by the calling thread. */
static inline int spin_trylock(spinlock_t *lock) { return pthread_mutex_trylock(&lock->lock) == 0; }

/* An unlock by a thread that does not hold the lock returns EPERM and ends in the misuse handler. */
static inline void spin_unlock(spinlock_t *lock)
{
    int error = pthread_mutex_unlock(&lock->lock);
    if (error)
        ukshim_lock_misuse("spin_unlock", error);
}

/* flags is the caller's variable itself, not a pointer to it. It is set to 0 because there is no
   interrupt state to save. */
#define spin_lock_irqsave(lock, flags)                                                             \
    do {                                                                                           \
        (flags) = 0;                                                                               \
        spin_lock(lock);                                                                           \
    } while (0)
/* The cast only counts as a use of flags, so the compiler does not warn of a variable set but
   never read. */
#define spin_unlock_irqrestore(lock, flags)                                                        \
    do {                                                                                           \
        (void)(flags);                                                                             \
        spin_unlock(lock);                                                                         \
    } while (0)
#define spin_lock_irq(lock) spin_lock(lock)
#define spin_unlock_irq(lock) spin_unlock(lock)
#define spin_lock_bh(lock) spin_lock(lock)
#define spin_unlock_bh(lock) spin_unlock(lock)

#endif
