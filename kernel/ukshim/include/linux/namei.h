#ifndef UKSHIM_LINUX_NAMEI_H
#define UKSHIM_LINUX_NAMEI_H

#include <linux/path.h>

#define LOOKUP_FOLLOW 0x0001
#define LOOKUP_DIRECTORY 0x0002

/* Looks a name up from the calling task's root (absolute) or working directory, crossing mount
 * points and following links inside it, and the last one with LOOKUP_FOLLOW. The stand-in gives
 * "." and ".." no meaning of their own. */
int kern_path(const char *name, unsigned int flags, struct path *path);

#endif
