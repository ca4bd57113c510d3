#ifndef TIRN_PLATFORMS_LINUX_KERNEL_SYMBOLS_H
#define TIRN_PLATFORMS_LINUX_KERNEL_SYMBOLS_H

#include <linux/printk.h>

/* Made by the module build from the target kernel's System.map (kernel_symbols.list names the
 * symbols); the build fails when one is missing. */
#include "tirn_kernel_symbols.h"

/* A kernel internal that is not exported, as its recorded distance from printk: the module
 * loader relocates printk to where the running kernel really is, and the internal moves with it,
 * also when the kernel image does not sit at its link address. */
#define tirn_get_symbol(sym) ((void *)((unsigned long)&printk + TIRN_KSYM_OFFSET_##sym))

#endif
