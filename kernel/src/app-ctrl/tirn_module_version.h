#ifndef TIRN_MODULE_VERSION_H
#define TIRN_MODULE_VERSION_H

#include <linux/compiler.h>

#define TIRN_MODULE_VERSION "0.1"

/* Found by searching a module's bytes, so kept in the image although nothing reads it. Included
 * once per module, by its shell. */
static const char tirn_version[] __used = "$TIRN_VERSION:" TIRN_MODULE_VERSION;

#endif
