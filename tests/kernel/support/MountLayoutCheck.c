/* The modules read the stand-in's mounts through their own declaration of the kernel's private
 * records, so the two must agree member for member. */
#include <linux/kernel.h>

#include "platforms/linux/vfs_mount.h"

#include "../../../kernel/ukshim/src/vfs_internal.h"

#define SAME_PLACE(member) \
  _Static_assert(offsetof(tirn_mount_struct, member) == offsetof(struct mount, member), #member)
#define SAME_NS_PLACE(member) \
  _Static_assert(offsetof(struct tirn_mnt_namespace, member) == offsetof(struct mnt_namespace, member), #member)

SAME_PLACE(mnt_hash);
SAME_PLACE(mnt_parent);
SAME_PLACE(mnt_mountpoint);
SAME_PLACE(mnt);
SAME_PLACE(mnt_rcu);
SAME_PLACE(mnt_pcp);
SAME_PLACE(mnt_mounts);
SAME_PLACE(mnt_child);
SAME_PLACE(mnt_instance);
SAME_PLACE(mnt_devname);
SAME_PLACE(mnt_list);
SAME_PLACE(mnt_expire);
SAME_PLACE(mnt_share);
SAME_PLACE(mnt_slave_list);
SAME_PLACE(mnt_slave);
SAME_PLACE(mnt_master);
SAME_PLACE(mnt_ns);
SAME_NS_PLACE(count);
SAME_NS_PLACE(proc_inum);
SAME_NS_PLACE(root);
SAME_NS_PLACE(list);
SAME_NS_PLACE(user_ns);
SAME_NS_PLACE(seq);
SAME_NS_PLACE(poll);
SAME_NS_PLACE(event);
