#ifndef UKSHIM_LINUX_POLL_H
#define UKSHIM_LINUX_POLL_H

#include <linux/fs.h>
#include <linux/wait.h>

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLWRNORM 0x0100

/* The stand-in's poll remembers the one queue a driver's poll waits on and sleeps on it. */
typedef struct poll_table_struct {
    wait_queue_head_t *ukshim_queue;
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
    (void)filp;
    if (p && wait_address)
        p->ukshim_queue = wait_address;
}

#endif
