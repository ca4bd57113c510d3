#ifndef TIRN_LINUX_SYSTEMROOT_H
#define TIRN_LINUX_SYSTEMROOT_H

#include "ifaces/filesystem.h"

/* The root of the initial process's mount tree; NULL when it cannot be found. */
ISystemRoot *newLinuxSystemRoot(void);

#endif
