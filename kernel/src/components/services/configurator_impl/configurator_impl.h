#ifndef TIRN_CONFIGURATOR_IMPL_H
#define TIRN_CONFIGURATOR_IMPL_H

#include <linux/compiler.h>
#include <linux/types.h>

#include "ifaces/configurator.h"

/* The three configurators are singletons: a constructor hands out its one record or nothing. */
IConfigurator *newProcfsConfigurator(void);
IConfigurator *newSecurityfsConfigurator(void);
/* Publishes in both trees; with `noprocfs` in securityfs only. */
IConfigurator *newDualfsConfigurator(bool noprocfs);

/* ---- What the sysctl and securityfs files share. */

/* File mode of an element: 0400, plus 0200 when writable, plus 0044 when world-readable. */
umode_t tirn_config_element_mode(const PODConfigurationElement *element);

/* The directory name of a group ("i", "ip", "if", "fi"), NULL for any other. */
const char *tirn_config_group_name(EConfigurationGroup group);

/* Copies the element text followed by a newline, from *position on, as much as fits into
 * `count`; advances *position. Returns the bytes copied (0 at or past the end) or -EFAULT. */
ssize_t tirn_config_read_text(const char *text, char __user *buffer, size_t count,
                              loff_t *position);

/* The first line of what was written (up to a newline or NUL), at most `size` - 1 characters, as
 * a NUL-ended text for tirn_free; *taken gets the characters before the cut to `size` - 1.
 * ERR_PTR(-ENOMEM) or ERR_PTR(-EFAULT) on failure. */
char *tirn_config_take_line(const char __user *buffer, size_t count, int size, size_t *taken);

#endif
