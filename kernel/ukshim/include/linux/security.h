#ifndef UKSHIM_LINUX_SECURITY_H
#define UKSHIM_LINUX_SECURITY_H

#include <linux/err.h>
#include <linux/fs.h>

/* Each answers the new dentry or an ERR_PTR: -EEXIST for a name already in the directory,
 * -ENOMEM when memory runs out. A NULL parent is the top of securityfs. */
struct dentry *securityfs_create_dir(const char *name, struct dentry *parent);
struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent,
                                      void *data, const struct file_operations *fops);
void securityfs_remove(struct dentry *dentry);

#endif
