/*
 * Reduces a PID namespace to its level and declares the initial one.
 */
#ifndef UKSHIM_LINUX_PID_NAMESPACE_H
#define UKSHIM_LINUX_PID_NAMESPACE_H

#include <linux/sched.h>

struct pid_namespace {
    int level;
};

extern struct pid_namespace init_pid_ns;

#endif
