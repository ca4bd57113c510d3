#ifndef UKSHIM_LINUX_MOUNT_H
#define UKSHIM_LINUX_MOUNT_H

#include <linux/types.h>

struct dentry;
struct super_block;

#define MNT_NOSUID 0x01
#define MNT_NODEV 0x02
#define MNT_NOEXEC 0x04
#define MNT_READONLY 0x40

/* The public part of a mount; the kernel's private record embeds it. */
struct vfsmount {
    struct dentry *mnt_root;
    struct super_block *mnt_sb;
    int mnt_flags;
};

struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);

#endif
