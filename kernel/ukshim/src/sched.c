/* Locks, wait queues and the clock of the stand-in. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

/* Sets up locks that detect misuse, a millisecond clock, and wait queues that sleep in short
   steps. Mutexes and spinlocks are both error-checking pthread mutexes, where a second lock by the
   holder or an unlock by another thread returns an error; this function prints such an error and
   aborts. */
void ukshim_lock_misuse(const char *what, int error)
{
    fprintf(stderr, "ukshim: %s failed: %s (a lock taken twice or released unheld)\n", what,
            strerror(error));
    abort();
}

static void init_checked(pthread_mutex_t *lock)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void mutex_init(struct mutex *lock) { init_checked(&lock->lock); }
void spin_lock_init(spinlock_t *lock) { init_checked(&lock->lock); }
void init_rwsem(struct rw_semaphore *sem) { pthread_rwlock_init(&sem->lock, NULL); }

/* One jiffy is a millisecond here: 12 s and 345678901 ns give 12345. */
unsigned long ukshim_jiffies(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long)now.tv_sec * 1000UL + (unsigned long)now.tv_nsec / 1000000UL;
}

void init_waitqueue_head(wait_queue_head_t *q)
{
    pthread_mutex_init(&q->lock, NULL);
    pthread_cond_init(&q->cond, NULL);
}

void ukshim_wake_up(wait_queue_head_t *q)
{
    pthread_mutex_lock(&q->lock);
    pthread_cond_broadcast(&q->cond);
    pthread_mutex_unlock(&q->lock);
}

/* Condition variables time out on the realtime clock; a step is short enough that a clock jump
 * only shortens or lengthens one step. */
#define WAIT_STEP_MS 5UL

/* Returns after a wake-up or a timeout without telling which, so the caller must test its
   condition and deadline again. A broadcast sent before the wait begins is missed, which costs
   about one step at most. */
void ukshim_wait_step(wait_queue_head_t *q, unsigned long deadline)
{
    unsigned long now = ukshim_jiffies();
    /* A passed deadline must give 0, as the unsigned difference would be huge. */
    unsigned long step = time_before(now, deadline) ? deadline - now : 0;
    struct timespec until;
    if (step > WAIT_STEP_MS)
        step = WAIT_STEP_MS;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += (long)(step * 1000000UL);
    /* The wait rejects a nanosecond part of a full second or more: 998000000 plus 5000000 becomes
       one more second and 3000000. */
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&q->lock);
    pthread_cond_timedwait(&q->cond, &q->lock, &until);
    pthread_mutex_unlock(&q->lock);
}
