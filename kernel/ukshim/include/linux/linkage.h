#ifndef UKSHIM_LINUX_LINKAGE_H
#define UKSHIM_LINUX_LINKAGE_H

/* On x86-64 system calls take their arguments as ordinary C functions do. */
#define asmlinkage

#endif
