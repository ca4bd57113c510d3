/*
 * Maps kernel reader/writer semaphores onto pthread rwlocks: many readers or one writer hold the
 * lock at a time. Errors from a blocking lock or an unlock go to the mutex header's misuse
 * handler, and which misuse is reported depends on the C library.
 */
#ifndef UKSHIM_LINUX_RWSEM_H
#define UKSHIM_LINUX_RWSEM_H

#include <linux/mutex.h>

struct rw_semaphore {
    pthread_rwlock_t lock;
};

#define __RWSEM_INITIALIZER(name)                                                                  \
    {                                                                                              \
        PTHREAD_RWLOCK_INITIALIZER                                                                 \
    }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

void init_rwsem(struct rw_semaphore *sem);

static inline void down_read(struct rw_semaphore *sem)
{
    int error = pthread_rwlock_rdlock(&sem->lock);
    if (error)
        ukshim_lock_misuse("down_read", error);
}

/* Returns 1 when taken and 0 on any failure, so it does not reach the misuse handler. */
static inline int down_read_trylock(struct rw_semaphore *sem)
{
    return pthread_rwlock_tryrdlock(&sem->lock) == 0;
}

/* Pthreads has one unlock call for both modes, so up_read and up_write differ only in the name
   they report; the caller must pair them rightly. */
static inline void up_read(struct rw_semaphore *sem)
{
    int error = pthread_rwlock_unlock(&sem->lock);
    if (error)
        ukshim_lock_misuse("up_read", error);
}

static inline void down_write(struct rw_semaphore *sem)
{
    int error = pthread_rwlock_wrlock(&sem->lock);
    if (error)
        ukshim_lock_misuse("down_write", error);
}

/* Gives 0 while any reader or writer holds the lock, the calling thread included. */
static inline int down_write_trylock(struct rw_semaphore *sem)
{
    return pthread_rwlock_trywrlock(&sem->lock) == 0;
}

static inline void up_write(struct rw_semaphore *sem)
{
    int error = pthread_rwlock_unlock(&sem->lock);
    if (error)
        ukshim_lock_misuse("up_write", error);
}

#endif
