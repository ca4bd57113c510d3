#ifndef UKSHIM_LINUX_TYPES_H
#define UKSHIM_LINUX_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <linux/compiler.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef long ssize_t;
typedef long loff_t; /* the C library's own spelling of the kernel's 64-bit offset */
typedef unsigned short umode_t;
typedef unsigned int fmode_t;
typedef unsigned int gfp_t;
typedef int pid_t;
typedef unsigned long dev_t; /* the C library's spelling; device numbers still fit 32 bits */

#endif
