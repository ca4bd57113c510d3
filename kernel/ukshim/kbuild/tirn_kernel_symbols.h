#ifndef TIRN_KERNEL_SYMBOLS_H
#define TIRN_KERNEL_SYMBOLS_H

/* In place of the header the module build makes from a System.map: the distances from printk of
 * the stand-in's own internals, taken at run time. An internal the stand-in lacks has no entry,
 * so code that asks for it does not compile here. */

#include <linux/dcache.h>
#include <linux/fs.h>
#include <linux/kallsyms.h>
#include <linux/printk.h>
#include <linux/seqlock.h>

#include <ukshim/syscalls.h>

/* Internals no public header declares. */
struct mount;
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry, int dir);
extern seqlock_t mount_lock;

#define TIRN_KSYM_OFFSET(sym) ((long)((unsigned long)&sym - (unsigned long)&printk))

#define TIRN_KSYM_OFFSET___d_path TIRN_KSYM_OFFSET(__d_path)
#define TIRN_KSYM_OFFSET_getname TIRN_KSYM_OFFSET(getname)
#define TIRN_KSYM_OFFSET_putname TIRN_KSYM_OFFSET(putname)
#define TIRN_KSYM_OFFSET___lookup_mnt TIRN_KSYM_OFFSET(__lookup_mnt)
#define TIRN_KSYM_OFFSET_do_truncate TIRN_KSYM_OFFSET(do_truncate)
#define TIRN_KSYM_OFFSET_mount_lock TIRN_KSYM_OFFSET(mount_lock)
#define TIRN_KSYM_OFFSET_kallsyms_lookup TIRN_KSYM_OFFSET(kallsyms_lookup)

/* Link addresses: those of the stand-in's kernel image (see ukshim/syscalls.h), which runs away
 * from them; printk's is where it would be linked in that image. */
unsigned long ukshim_printk_link_address(void);
#define TIRN_KSYM_ADDRESS_printk (ukshim_printk_link_address())
#define TIRN_KSYM_ADDRESS_sys_call_table (UKSHIM_IMAGE_LINK_BASE + UKSHIM_IMAGE_SYS_CALL_TABLE)
#define TIRN_KSYM_ADDRESS_ia32_sys_call_table                                                      \
    (UKSHIM_IMAGE_LINK_BASE + UKSHIM_IMAGE_IA32_SYS_CALL_TABLE)
#define TIRN_KSYM_ADDRESS___start_rodata (UKSHIM_IMAGE_LINK_BASE + UKSHIM_IMAGE_RODATA_START)
#define TIRN_KSYM_ADDRESS___end_rodata (UKSHIM_IMAGE_LINK_BASE + UKSHIM_IMAGE_RODATA_END)

#endif
