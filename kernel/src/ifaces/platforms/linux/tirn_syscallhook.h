#ifndef TIRN_IFACES_PLATFORMS_LINUX_TIRN_SYSCALLHOOK_H
#define TIRN_IFACES_PLATFORMS_LINUX_TIRN_SYSCALLHOOK_H

/* The system-call hooks of tirn_sysch: one registrant, the interceptor core, hands over a table
 * of operations that the hooked open, close, uselib, mount and umount calls pass through. Its
 * arguments are the system call's own, user-space pointers included. */

#include <linux/types.h>

/* Registrations must give this version; the module carries it as "$TIRN_IFACE_VERSION:2". */
#define TIRN_SYSCALLHOOK_IFACE_VERSION 2
#define TIRN_SYSCALLHOOK_IFACE_VERSION_TEXT "2"

struct filename;

typedef struct tirn_syscall_operations {
    /* After a successful open, with its descriptor; a negative answer closes it and fails the
     * open with that answer. */
    long (*open_post)(unsigned int fd);
    void (*close_pre)(unsigned int fd);
    /* A negative answer fails the call without making it. */
    long (*uselib_pre)(const char __user *library);
    /* Never called by this module. */
    int (*execve_pre)(struct filename *filename);
    long (*mount_pre)(char __user *dev_name, char __user *dir_name, char __user *type,
                      unsigned long flags, void __user *data);
    /* A non-zero answer unmounts the directory again and becomes the mount's result. */
    long (*mount_post)(int result, char __user *dev_name, char __user *dir_name, char __user *type,
                       unsigned long flags, void __user *data);
    /* `*context` starts as NULL; umount_post gets what umount_pre left there. */
    void (*umount_pre)(char __user *name, int flags, void **context);
    void (*umount_post)(int result, char __user *name, int flags, void *context);
} tirn_syscall_operations;

/* 0; -EPROTO for another version, -EBUSY while a table is registered, -EINVAL for none. */
int __tirn_syscallhook_register(int version, const tirn_syscall_operations *ops);
#define tirn_syscallhook_register(ops)                                                             \
    __tirn_syscallhook_register(TIRN_SYSCALLHOOK_IFACE_VERSION, (ops))

/* Forgets the registered table and returns once no hook call is running in it any more. */
void tirn_syscallhook_unregister(const tirn_syscall_operations *ops);

int tirn_syscallhook_modify_start(void);
void tirn_syscallhook_modify_finish(void);

/* Writes one pointer-sized value into kernel memory, read-only memory included; returns
 * `address`. */
void *tirn_syscallhook_poke(void *address, void *value);

/* 1 when every hooked slot holds this module's hook or the kernel's entry, else 0. */
int tirn_syscallhook_can_unload(void);

#endif
