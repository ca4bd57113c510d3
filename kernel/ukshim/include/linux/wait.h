#ifndef UKSHIM_LINUX_WAIT_H
#define UKSHIM_LINUX_WAIT_H

#include <pthread.h>

#include <linux/jiffies.h>
#include <linux/spinlock.h>

/* A wait queue is a mutex and a condition variable. The condition is tested outside the queue's
 * mutex, as the kernel does (testing it under the mutex would order the queue before every lock
 * the condition takes), so each wait step is bounded to a few milliseconds: a wake-up that slips
 * between test and wait costs one step, never a hang. */
typedef struct __wait_queue_head {
    pthread_mutex_t lock;
    pthread_cond_t cond;
} wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name)                                                        \
    {                                                                                              \
        PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER                                        \
    }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

void init_waitqueue_head(wait_queue_head_t *q);
void ukshim_wake_up(wait_queue_head_t *q);
/* Waits at most until the jiffy deadline or a wake-up; the caller tests its condition again. */
void ukshim_wait_step(wait_queue_head_t *q, unsigned long deadline);

#define wake_up(q) ukshim_wake_up(q)
#define wake_up_all(q) ukshim_wake_up(q)
#define wake_up_interruptible(q) ukshim_wake_up(q)
#define wake_up_interruptible_all(q) ukshim_wake_up(q)

#define wait_event_timeout(wq, condition, timeout)                                                 \
    ({                                                                                             \
        unsigned long __deadline = jiffies + (unsigned long)(timeout);                             \
        long __left = (long)(timeout);                                                             \
        for (;;) {                                                                                 \
            if (condition) {                                                                       \
                if (__left == 0)                                                                   \
                    __left = 1;                                                                    \
                break;                                                                             \
            }                                                                                      \
            if (!time_before(jiffies, __deadline)) {                                               \
                __left = 0;                                                                        \
                break;                                                                             \
            }                                                                                      \
            ukshim_wait_step(&(wq), __deadline);                                                   \
            __left = time_before(jiffies, __deadline) ? (long)(__deadline - jiffies) : 0;          \
        }                                                                                          \
        __left;                                                                                    \
    })

#define wait_event(wq, condition)                                                                  \
    do {                                                                                           \
        while (!(condition))                                                                       \
            ukshim_wait_step(&(wq), jiffies + MAX_SCHEDULE_TIMEOUT);                               \
    } while (0)

/* No signals reach a stand-in task, so an interruptible wait always ends by its condition. */
#define wait_event_interruptible(wq, condition)                                                    \
    ({                                                                                             \
        wait_event(wq, condition);                                                                 \
        0;                                                                                         \
    })
#define wait_event_interruptible_timeout(wq, condition, timeout)                                   \
    wait_event_timeout(wq, condition, timeout)

#endif
