#ifndef UKSHIM_LINUX_TTY_H
#define UKSHIM_LINUX_TTY_H

#include <linux/atomic.h>
#include <linux/types.h>

/* What the modules read of a terminal: its device number, through tty_devnum. */
struct tty_driver {
    int major;
    int minor_start;
};

struct tty_struct {
    struct tty_driver *driver;
    int index;
};

dev_t tty_devnum(struct tty_struct *tty);

/* A task's signal record; the kernel declares it with the task. Threads of a process share it. */
struct signal_struct {
    atomic_t live;
    struct tty_struct *tty; /* the controlling terminal, NULL for none */
};

#endif
