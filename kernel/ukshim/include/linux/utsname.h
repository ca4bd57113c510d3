/*
 * Holds the system's identity strings and wraps them with an atomic count as a UTS namespace.
 */
#ifndef UKSHIM_LINUX_UTSNAME_H
#define UKSHIM_LINUX_UTSNAME_H

#include <linux/atomic.h>

struct new_utsname {
    /* Each field fits 64 characters and a terminating null. */
    char sysname[65];
    char nodename[65];
    char release[65];
    char version[65];
    char machine[65];
    char domainname[65];
};

struct uts_namespace {
    atomic_t count;
    struct new_utsname name;
};

#endif
