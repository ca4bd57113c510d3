#ifndef UKSHIM_LINUX_KDEV_T_H
#define UKSHIM_LINUX_KDEV_T_H

#include <linux/types.h>

/* The kernel's internal device number: 12 bits of major above 20 bits of minor. */
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)

#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev)&MINORMASK))
#define MKDEV(ma, mi) (((dev_t)(ma) << MINORBITS) | (dev_t)(mi))

#endif
