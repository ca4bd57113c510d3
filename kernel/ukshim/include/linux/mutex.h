/*
 * Maps kernel mutexes onto pthread mutexes and sends lock and unlock errors to a handler that does
 * not return. The thread that locks must be the one that unlocks.
 */
#ifndef UKSHIM_LINUX_MUTEX_H
#define UKSHIM_LINUX_MUTEX_H

#include <pthread.h>

#include <linux/types.h>

/* Error-checking mutexes: taking one twice or releasing one not held aborts the test, as the
 * kernel's lock debugging would complain. */
struct mutex {
    pthread_mutex_t lock;
};

/* Takes the name of the failing call and the error number, which pthread functions return instead
   of setting errno. */
void ukshim_lock_misuse(const char *what, int error) __attribute__((noreturn));

#define __MUTEX_INITIALIZER(name)                                                                  \
    {                                                                                              \
        PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP                                                    \
    }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

void mutex_init(struct mutex *lock);

static inline void mutex_destroy(struct mutex *lock) { pthread_mutex_destroy(&lock->lock); }

static inline void mutex_lock(struct mutex *lock)
{
    int error = pthread_mutex_lock(&lock->lock);
    if (error)
        ukshim_lock_misuse("mutex_lock", error);
}

/* The wait cannot be interrupted, so the result is always 0 and a caller's error branch is not
   taken. */
static inline int mutex_lock_interruptible(struct mutex *lock)
{
    mutex_lock(lock);
    return 0;
}

/* Returns 1 when taken and 0 when not, the reverse of pthread's zero for success. A try by the
   owner also gives 0 and does not abort. */
static inline int mutex_trylock(struct mutex *lock)
{
    return pthread_mutex_trylock(&lock->lock) == 0;
}

static inline void mutex_unlock(struct mutex *lock)
{
    int error = pthread_mutex_unlock(&lock->lock);
    if (error)
        ukshim_lock_misuse("mutex_unlock", error);
}

#endif
