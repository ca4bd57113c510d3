#ifndef UKSHIM_LINUX_STRING_H
#define UKSHIM_LINUX_STRING_H

#include <string.h>

#include <linux/types.h>

#endif
