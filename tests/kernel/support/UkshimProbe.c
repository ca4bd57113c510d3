/*
 * Runs kernel macros from C, with a second thread to wake the waiting probe.
 */
#include <pthread.h>
#include <time.h>

#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "kernel/support/UkshimProbe.h"

int probeGetUser(const char *user, char *value) { return get_user(*value, user); }
int probePutUser(char *user, char value) { return put_user(value, user); }

void probeLog(void) {
  printk(KERN_ERR "tirn: %d failed\n", 7);
  printk("plain\n");
  pr_info("tirn: info\n");
}

/* The queue and flag are shared by probeWaitWoken and its waker thread. */
static DECLARE_WAIT_QUEUE_HEAD(probeQueue);
static int probeReady;

static void *wakeLater(void *unused) {
  struct timespec pause = {0, 20 * 1000 * 1000};
  (void)unused;
  nanosleep(&pause, NULL);
  /* The flag must be set before the wake-up, or the waiter could check it, find 0 and sleep on. */
  __atomic_store_n(&probeReady, 1, __ATOMIC_SEQ_CST);
  wake_up(&probeQueue);
  return NULL;
}

long probeWaitWoken(void) {
  pthread_t waker;
  long left;
  /* Without this reset a second run would find the 1 left by the first and return without waiting. */
  __atomic_store_n(&probeReady, 0, __ATOMIC_SEQ_CST);
  pthread_create(&waker, NULL, wakeLater, NULL);
  left = wait_event_timeout(probeQueue, __atomic_load_n(&probeReady, __ATOMIC_SEQ_CST), msecs_to_jiffies(10000));
  pthread_join(waker, NULL);
  return left;
}

/* The condition is constantly 0, so only the timeout can end this. */
long probeWaitTimedOut(void) { return wait_event_timeout(probeQueue, 0, msecs_to_jiffies(30)); }

void probeLockTwice(void) {
  static DEFINE_MUTEX(lock);
  mutex_lock(&lock);
  mutex_lock(&lock);
}
