#pragma once

/* The stand-in's kernel calls, for its own tests: functions are declared as they are, macros
 * (user access, the log levels, wait queues, locks) are run from C in UkshimProbe.c. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *kmalloc(size_t size, unsigned int flags);
void *kzalloc(size_t size, unsigned int flags);
void kfree(const void *ptr);
void *vmalloc(unsigned long size);
void vfree(const void *addr);
unsigned long __get_free_pages(unsigned int flags, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
unsigned long copy_to_user(void *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void *from, unsigned long n);

/* get_user and put_user of one character: 0 or -EFAULT. */
int probeGetUser(const char *user, char *value);
int probePutUser(char *user, char value);
/* Logs "tirn: 7 failed\n" at error level, "plain\n" without level, "tirn: info\n" at info. */
void probeLog(void);
/* wait_event_timeout's answer when another thread makes the condition true after ~20 ms, and
 * when nothing does within 30 ms. */
long probeWaitWoken(void);
long probeWaitTimedOut(void);
/* Takes one mutex twice. */
void probeLockTwice(void);

#ifdef __cplusplus
}
#endif
