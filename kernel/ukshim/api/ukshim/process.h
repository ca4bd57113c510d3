#ifndef UKSHIM_PROCESS_H
#define UKSHIM_PROCESS_H

/* What tests use to shape the stand-in's processes beyond <ukshim/ukshim.h>: threads,
 * credentials, controlling terminals, memory maps with an environment block, descriptors, and
 * the device numbers of filesystems and device nodes. Everything made here goes with
 * ukshim_vfs_reset. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dentry;
struct file;
struct super_block;
struct task_struct;
struct vfsmount;

/* A further thread of `leader`'s process: its own thread id, everything else shared (so shape
 * the leader first). */
struct task_struct *ukshim_thread_new(struct task_struct *leader, int tid);

/* The task acts with these credentials from now on (its subjective ones) while others still see
 * its own (the objective ones), as after override_creds. */
void ukshim_task_override_creds(struct task_struct *task, unsigned uid, unsigned euid,
                                unsigned fsuid, unsigned gid, unsigned egid);

/* The process gets a signal record whose controlling terminal is line `index` of a driver with
 * this major and first minor; major -1 gives a signal record without a terminal. */
void ukshim_task_set_tty(struct task_struct *task, int major, int minor_start, int index);

/* The process gets a memory map whose environment area holds `size` bytes of `env`. With
 * `fault_at` below `size`, only that many bytes are readable: the area runs into the stand-in's
 * faulting page there (and holds the bytes just before that page, shared by every caller). */
void ukshim_task_set_environment(struct task_struct *task, const void *env, size_t size,
                                 size_t fault_at);
/* Users of the process's memory map (1 when no one else holds it), -1 without one. */
int ukshim_task_mm_users(struct task_struct *task);

/* The working directory of the task's file-system context, apart from its root. */
void ukshim_task_set_pwd(struct task_struct *task, struct vfsmount *mnt, struct dentry *dentry);

/* The process's descriptor table takes a reference of its own to `file`; the descriptor. */
int ukshim_task_install_file(struct task_struct *task, struct file *file);
void ukshim_task_close_fd(struct task_struct *task, int fd);

/* The filesystem's device number, and whether it sits on a block device. */
void ukshim_sb_set_device(struct super_block *sb, unsigned major, unsigned minor,
                          int on_block_device);
/* The device a device node stands for. */
void ukshim_vfs_set_rdev(struct dentry *dentry, unsigned major, unsigned minor);

#ifdef __cplusplus
}
#endif

#endif
