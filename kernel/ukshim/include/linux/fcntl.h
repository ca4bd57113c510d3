#ifndef UKSHIM_LINUX_FCNTL_H
#define UKSHIM_LINUX_FCNTL_H

/* The kernel's x86-64 values. Module sources never see the C library's <fcntl.h>, whose
 * O_LARGEFILE is 0 on 64-bit builds. */
#define O_ACCMODE 00000003
#define O_RDONLY 00000000
#define O_WRONLY 00000001
#define O_RDWR 00000002
#define O_CREAT 00000100
#define O_EXCL 00000200
#define O_NOCTTY 00000400
#define O_TRUNC 00001000
#define O_APPEND 00002000
#define O_NONBLOCK 00004000
#define O_DSYNC 00010000
#define O_DIRECT 00040000
#define O_LARGEFILE 00100000
#define O_DIRECTORY 00200000
#define O_NOFOLLOW 00400000
#define O_NOATIME 01000000
#define O_CLOEXEC 02000000

#endif
