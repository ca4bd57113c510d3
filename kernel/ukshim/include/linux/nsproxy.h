/*
 * Holds a set of namespace pointers beside an atomic count; the namespace types stay opaque here.
 */
#ifndef UKSHIM_LINUX_NSPROXY_H
#define UKSHIM_LINUX_NSPROXY_H

#include <linux/atomic.h>

struct mnt_namespace;
struct pid_namespace;
struct uts_namespace;

struct nsproxy {
    atomic_t count;
    struct uts_namespace *uts_ns;
    struct mnt_namespace *mnt_ns;
    struct pid_namespace *pid_ns;
};

#endif
