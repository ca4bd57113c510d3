/*
 * Describes a misc character device by its minor, name and file operations, and declares the pair
 * of calls that register and withdraw it.
 */
#ifndef UKSHIM_LINUX_MISCDEVICE_H
#define UKSHIM_LINUX_MISCDEVICE_H

#include <linux/fs.h>
#include <linux/list.h>
#include <linux/types.h>

/* In the kernel, this minor asks for a free one to be assigned at registration. */
#define MISC_DYNAMIC_MINOR 255
#define MISC_MAJOR 10

struct device;

/* Registered devices are opened by tests through <ukshim/ukshim_devices.h>. */
struct miscdevice {
    int minor;
    const char *name;
    const struct file_operations *fops;
    struct list_head list;
    struct device *parent;
    struct device *this_device;
    const char *nodename;
    umode_t mode;
};

int misc_register(struct miscdevice *misc);
int misc_deregister(struct miscdevice *misc);

#endif
