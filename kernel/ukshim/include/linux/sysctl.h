#ifndef UKSHIM_LINUX_SYSCTL_H
#define UKSHIM_LINUX_SYSCTL_H

#include <linux/types.h>

struct ctl_table;
struct ctl_table_header;
struct ctl_table_poll;

typedef int proc_handler(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                         loff_t *ppos);

/* The table form that nests directories through `child`, each level ended by a zero entry. */
struct ctl_table {
    const char *procname;
    void *data;
    int maxlen;
    umode_t mode;
    struct ctl_table *child;
    proc_handler *proc_handler;
    struct ctl_table_poll *poll;
    void *extra1;
    void *extra2;
};

/* Registers under /proc/sys; refuses (NULL) a file that is already there or when memory runs
 * out. */
struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
void unregister_sysctl_table(struct ctl_table_header *header);

#endif
