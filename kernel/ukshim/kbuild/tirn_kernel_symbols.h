#ifndef TIRN_KERNEL_SYMBOLS_H
#define TIRN_KERNEL_SYMBOLS_H

/* In place of the header the module build makes from a System.map: the distances from printk of
 * the stand-in's own internals, taken at run time. An internal the stand-in lacks has no entry,
 * so code that asks for it does not compile here. */

#include <linux/fs.h>
#include <linux/printk.h>

#define TIRN_KSYM_OFFSET(sym) ((long)((unsigned long)&sym - (unsigned long)&printk))

#define TIRN_KSYM_OFFSET_getname TIRN_KSYM_OFFSET(getname)
#define TIRN_KSYM_OFFSET_putname TIRN_KSYM_OFFSET(putname)

#endif
