/* tirn_sysch: patches the 64-bit and the ia32 system-call tables so that open, close, uselib,
 * mount and umount pass through the table of operations one registrant hands over, and writes
 * into read-only kernel memory for it. */
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/unaligned.h>
#include <linux/atomic.h>
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/init.h>
#include <linux/kallsyms.h>
#include <linux/kernel.h>
#include <linux/linkage.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/page-flags.h>
#include <linux/preempt.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>
#include <linux/wait.h>

#include "app-ctrl/tirn_module_version.h"
#include "ifaces/platforms/linux/tirn_syscallhook.h"
#include "platforms/linux/kernel_symbols.h"

/* Found by searching the module's bytes, as its version marker is. */
static const char tirn_iface_version[] __used =
    "$TIRN_IFACE_VERSION:" TIRN_SYSCALLHOOK_IFACE_VERSION_TEXT;

static char *hook_mask = "oclmu";
module_param(hook_mask, charp, S_IRUSR);
MODULE_PARM_DESC(hook_mask, "list of system calls to hook where o=open, c=close, l=uselib, m=mount "
                            "and u=umount (default: oclmu)");

/* Addresses are given as the target kernel links them; the load moves them to where it runs. */
static unsigned long syscall_table = TIRN_KSYM_ADDRESS_sys_call_table;
module_param(syscall_table, ulong, S_IRUSR);
MODULE_PARM_DESC(syscall_table, "system call table address");

static unsigned long syscall32_table = TIRN_KSYM_ADDRESS_ia32_sys_call_table;
module_param(syscall32_table, ulong, S_IRUSR);
MODULE_PARM_DESC(syscall32_table, "ia32 emulation system call table address");

static unsigned long force;
module_param(force, ulong, S_IRUSR);
MODULE_PARM_DESC(force, "ignore system call table verification results");

static unsigned long rodata_start = TIRN_KSYM_ADDRESS___start_rodata;
module_param(rodata_start, ulong, S_IRUSR);
MODULE_PARM_DESC(rodata_start, "start of read-only data section");

static unsigned long rodata_end = TIRN_KSYM_ADDRESS___end_rodata;
module_param(rodata_end, ulong, S_IRUSR);
MODULE_PARM_DESC(rodata_end, "end of read-only data section");

/* ---- The kernel's entries, saved at load. The ia32 table's entries are the compatibility
 * forms (open without forcing large files, mount converting a 32-bit caller's data), so a call
 * that came through an ia32 slot goes on to the entry saved from that slot. */

typedef asmlinkage long (*tirn_open_t)(const char __user *filename, int flags, umode_t mode);
typedef asmlinkage long (*tirn_close_t)(unsigned int fd);
typedef asmlinkage long (*tirn_uselib_t)(const char __user *library);
typedef asmlinkage long (*tirn_mount_t)(char __user *dev_name, char __user *dir_name,
                                        char __user *type, unsigned long flags, void __user *data);
typedef asmlinkage long (*tirn_umount2_t)(char __user *name, int flags);
typedef asmlinkage long (*tirn_umount_t)(char __user *name);

typedef union {
    void *entry; /* as the table holds it */
    tirn_open_t open;
    tirn_close_t close;
    tirn_uselib_t uselib;
    tirn_mount_t mount;
    tirn_umount2_t umount2;
    tirn_umount_t umount;
} tirn_syscall_entry;

static tirn_syscall_entry orig_open, orig_close, orig_uselib, orig_mount, orig_umount2;
static tirn_syscall_entry orig32_open, orig32_close, orig32_mount, orig32_umount, orig32_umount2;

/* ---- Registration. `usecnt` is 1 for a registration plus 1 for every hook call in progress,
 * so that unregistering and unloading can wait until no call runs in the registrant any more. */

static atomic_long_t interceptor = ATOMIC_LONG_INIT(0);
static atomic_t usecnt = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(unregister_wait);

static void usecnt_put(void)
{
    if (atomic_dec_and_test(&usecnt))
        wake_up(&unregister_wait);
}

/* The registered table, read once for the whole call. */
static const tirn_syscall_operations *hook_enter(void)
{
    atomic_inc(&usecnt);
    smp_mb__after_atomic_inc();
    return (const tirn_syscall_operations *)atomic_long_read(&interceptor);
}

int __tirn_syscallhook_register(int version, const tirn_syscall_operations *ops)
{
    if (version != TIRN_SYSCALLHOOK_IFACE_VERSION)
        return -EPROTO;
    if (atomic_long_read(&interceptor))
        return -EBUSY;
    if (!ops)
        return -EINVAL;
    atomic_inc(&usecnt);
    /* Of two registrations at once, one wins. */
    if (atomic_long_cmpxchg(&interceptor, 0, (long)ops) != 0) {
        usecnt_put();
        return -EBUSY;
    }
    return 0;
}
EXPORT_SYMBOL(__tirn_syscallhook_register);

void tirn_syscallhook_unregister(const tirn_syscall_operations *ops)
{
    if (!ops || atomic_long_cmpxchg(&interceptor, (long)ops, 0) != (long)ops) {
        printk(KERN_ERR "tirn-syscallhook: Interface misuse!\n");
        return;
    }
    usecnt_put();
    wait_event(unregister_wait, atomic_read(&usecnt) == 0);
}
EXPORT_SYMBOL(tirn_syscallhook_unregister);

int tirn_syscallhook_modify_start(void) { return 0; }
EXPORT_SYMBOL(tirn_syscallhook_modify_start);

void tirn_syscallhook_modify_finish(void) {}
EXPORT_SYMBOL(tirn_syscallhook_modify_finish);

/* ---- Hooks. Results are the 32-bit values the calls return, widened again. */

static long tirn_open(tirn_syscall_entry open, tirn_syscall_entry close,
                      const char __user *filename, int flags, umode_t mode)
{
    const tirn_syscall_operations *ops = hook_enter();
    int result = open.open(filename, flags, mode);
    if (ops && result >= 0) {
        int answer = ops->open_post(result);
        if (answer < 0) {
            close.close(result);
            result = answer;
        }
    }
    usecnt_put();
    return result;
}

static long tirn_close(tirn_syscall_entry close, unsigned int fd)
{
    const tirn_syscall_operations *ops = hook_enter();
    int result;
    if (ops)
        ops->close_pre(fd);
    result = close.close(fd);
    usecnt_put();
    return result;
}

static long tirn_mount(tirn_syscall_entry mount, tirn_syscall_entry umount2, char __user *dev_name,
                       char __user *dir_name, char __user *type, unsigned long flags,
                       void __user *data)
{
    const tirn_syscall_operations *ops = hook_enter();
    int result;
    if (ops) {
        result = ops->mount_pre(dev_name, dir_name, type, flags, data);
        if (result < 0)
            goto out;
    }
    result = mount.mount(dev_name, dir_name, type, flags, data);
    if (ops) {
        int answer = ops->mount_post(result, dev_name, dir_name, type, flags, data);
        if (answer != 0) {
            umount2.umount2(dir_name, 0);
            result = answer;
        }
    }
out:
    usecnt_put();
    return result;
}

/* umount2, or with `one_argument` the old umount, which behaves as umount2 with flags 0. */
static long tirn_umount(tirn_syscall_entry umount, bool one_argument, char __user *name, int flags)
{
    const tirn_syscall_operations *ops = hook_enter();
    void *context = NULL;
    int result;
    if (ops)
        ops->umount_pre(name, flags, &context);
    result = one_argument ? umount.umount(name) : umount.umount2(name, flags);
    if (ops)
        ops->umount_post(result, name, flags, context);
    usecnt_put();
    return result;
}

static asmlinkage long sys_tirn_open(const char __user *filename, int flags, umode_t mode)
{
    return tirn_open(orig_open, orig_close, filename, flags, mode);
}

static asmlinkage long sys32_tirn_open(const char __user *filename, int flags, umode_t mode)
{
    return tirn_open(orig32_open, orig32_close, filename, flags, mode);
}

static asmlinkage long sys_tirn_close(unsigned int fd) { return tirn_close(orig_close, fd); }
static asmlinkage long sys32_tirn_close(unsigned int fd) { return tirn_close(orig32_close, fd); }

static asmlinkage long sys_tirn_uselib(const char __user *library)
{
    const tirn_syscall_operations *ops = hook_enter();
    int result = 0;
    if (ops)
        result = ops->uselib_pre(library);
    if (result >= 0)
        result = orig_uselib.uselib(library);
    usecnt_put();
    return result;
}

static asmlinkage long sys_tirn_mount(char __user *dev_name, char __user *dir_name,
                                      char __user *type, unsigned long flags, void __user *data)
{
    return tirn_mount(orig_mount, orig_umount2, dev_name, dir_name, type, flags, data);
}

static asmlinkage long sys32_tirn_mount(char __user *dev_name, char __user *dir_name,
                                        char __user *type, unsigned long flags, void __user *data)
{
    return tirn_mount(orig32_mount, orig32_umount2, dev_name, dir_name, type, flags, data);
}

static asmlinkage long sys_tirn_umount2(char __user *name, int flags)
{
    return tirn_umount(orig_umount2, false, name, flags);
}

static asmlinkage long sys32_tirn_umount2(char __user *name, int flags)
{
    return tirn_umount(orig32_umount2, false, name, flags);
}

/* Only the ia32 table has the one-argument umount. */
static asmlinkage long sys_tirn_umount(char __user *name)
{
    return tirn_umount(orig32_umount, true, name, 0);
}

/* ---- The slots: which hook_mask letter hooks them, and the name their warning gives. */

struct hooked_slot {
    char letter;
    bool ia32;
    unsigned int nr;
    const char *name;
    tirn_syscall_entry *saved;
    void *hook;
};

static const struct hooked_slot hooked_slots[] = {
    {'o', false, 2, "open", &orig_open, (void *)sys_tirn_open},
    {'c', false, 3, "close", &orig_close, (void *)sys_tirn_close},
    {'l', false, 134, "uselib", &orig_uselib, (void *)sys_tirn_uselib},
    {'m', false, 165, "mount", &orig_mount, (void *)sys_tirn_mount},
    {'u', false, 166, "umount2", &orig_umount2, (void *)sys_tirn_umount2},
    {'o', true, 5, "ia32_open", &orig32_open, (void *)sys32_tirn_open},
    {'c', true, 6, "ia32_close", &orig32_close, (void *)sys32_tirn_close},
    {'m', true, 21, "ia32_mount", &orig32_mount, (void *)sys32_tirn_mount},
    {'u', true, 22, "ia32_umount", &orig32_umount, (void *)sys_tirn_umount},
    {'u', true, 52, "ia32_umount2", &orig32_umount2, (void *)sys32_tirn_umount2},
};

static void **tirn_sys_call_table;
static void **tirn_ia32_sys_call_table;

static void **slot_address(const struct hooked_slot *slot)
{
    return (slot->ia32 ? tirn_ia32_sys_call_table : tirn_sys_call_table) + slot->nr;
}

static bool hooked(const struct hooked_slot *slot)
{
    return hook_mask && strchr(hook_mask, slot->letter);
}

/* 1 when a hooked slot holds neither this module's hook nor the kernel's entry. */
static int check_table(void)
{
    int foreign = 0;
    size_t i;
    for (i = 0; i < ARRAY_SIZE(hooked_slots); ++i) {
        const struct hooked_slot *slot = &hooked_slots[i];
        void *entry;
        if (!hooked(slot))
            continue;
        entry = ACCESS_ONCE(*slot_address(slot));
        if (entry != slot->hook && entry != slot->saved->entry) {
            printk(KERN_WARNING "tirn-syscallhook: %s() is patched by someone else!\n", slot->name);
            foreign = 1;
        }
    }
    return foreign;
}

int tirn_syscallhook_can_unload(void) { return !check_table(); }
EXPORT_SYMBOL(tirn_syscallhook_can_unload);

/* ---- Writing into read-only memory. */

static void *rodata_alias; /* the writable mapping of [rodata_start, rodata_end) */
static long rwdata_offset; /* from the read-only data to its alias */

/* A writable, not executable mapping of the pages under [address, address + length), at the
 * address's offset in the first; NULL when a page is missing or the mapping cannot be made. */
static void *map_writable(void *address, size_t length)
{
    unsigned long offset = (unsigned long)address & ~PAGE_MASK;
    unsigned long first = (unsigned long)address & PAGE_MASK;
    unsigned long count = (offset + length + PAGE_SIZE - 1) / PAGE_SIZE;
    struct page **pages;
    void *mapped = NULL;
    unsigned long i;

    if (count == 0 || (unsigned int)count != count)
        return NULL;
    pages = kcalloc(count, sizeof(*pages), GFP_KERNEL);
    if (!pages)
        return NULL;
    for (i = 0; i < count; ++i) {
        unsigned long page_address = first + i * PAGE_SIZE;
        bool in_module;
        preempt_disable();
        in_module = __module_address(page_address) != NULL;
        preempt_enable();
        if (in_module) {
            pages[i] = vmalloc_to_page((void *)page_address);
        } else {
            pages[i] = virt_to_page(page_address);
            WARN_ON(pages[i] && !PageReserved(pages[i]));
        }
        if (!pages[i])
            goto out;
    }
    mapped = vmap(pages, (unsigned int)count, VM_MAP, PAGE_KERNEL);
    if (mapped)
        mapped = (char *)mapped + offset;
out:
    kfree(pages);
    return mapped;
}

static void unmap_writable(void *mapped) { vunmap((void *)((unsigned long)mapped & PAGE_MASK)); }

/* Inside the read-only data, through its alias; elsewhere by a write that survives a fault, and
 * after a fault through a mapping made for the occasion. Only a value that lies wholly inside
 * the read-only data goes through the alias, which ends where that data does. */
void *tirn_syscallhook_poke(void *address, void *value)
{
    unsigned long at = (unsigned long)address;
    void *shadow;
    long faulted = -EFAULT;

    if (at >= rodata_start && at < rodata_end && rodata_end - at >= sizeof(value)) {
        *(void **)(at + rwdata_offset) = value;
        return address;
    }
    if (probe_kernel_write(address, &value, sizeof(value)) == 0)
        return address;
    shadow = map_writable(address, sizeof(value));
    if (shadow) {
        faulted = probe_kernel_write(shadow, &value, sizeof(value));
        unmap_writable(shadow);
    }
    if (faulted)
        printk(
            KERN_ERR
            "tirn-syscallhook: Write to  0x%p would have caused a fault and failed to shadow map "
            "replacement.\n",
            address);
    return address;
}
EXPORT_SYMBOL(tirn_syscallhook_poke);

/* ---- Finding the tables. */

/* The lowest plausible table entry. */
static unsigned long lower_bound;

struct table_check {
    const char *parameter;
    const unsigned int *unique; /* entries found in no other slot */
    size_t unique_count;
    const unsigned int *not_implemented; /* all holding one entry */
    size_t not_implemented_count;
    bool names;
};

static const unsigned int unique64[] = {0, 32, 2, 3, 9, 60, 62};
static const unsigned int not_implemented64[] = {174, 177, 185, 211, 215, 236};
static const unsigned int unique32[] = {1, 21, 3, 4, 5, 6, 10};
static const unsigned int not_implemented32[] = {17, 31, 32, 35, 44, 53, 58};

static const struct table_check check64 = {"syscall_table",
                                           unique64,
                                           ARRAY_SIZE(unique64),
                                           not_implemented64,
                                           ARRAY_SIZE(not_implemented64),
                                           true};
static const struct table_check check32 = {"syscall32_table",
                                           unique32,
                                           ARRAY_SIZE(unique32),
                                           not_implemented32,
                                           ARRAY_SIZE(not_implemented32),
                                           false};

/* Unique entries are looked for among slots 0 to this one. */
#define TIRN_LAST_COMPARED_SLOT 222
/* Words a candidate table must hold plausible entries in: its first slots. */
#define TIRN_PLAUSIBLE_SLOTS 222
#define TIRN_LOOK_AROUND 16

/* Candidates need not be aligned. */
static unsigned long table_entry(unsigned long table, unsigned int nr)
{
    return get_unaligned((unsigned long *)(table + nr * sizeof(unsigned long)));
}

#ifdef CONFIG_KALLSYMS
typedef const char *(*tirn_kallsyms_lookup_t)(unsigned long addr, unsigned long *symbolsize,
                                              unsigned long *offset, char **modname, char *namebuf);

/* Whether `address` is where the kernel symbol `name` starts. */
static bool kallsym_is_equal(unsigned long address, const char *name)
{
    tirn_kallsyms_lookup_t lookup = (tirn_kallsyms_lookup_t)tirn_get_symbol(kallsyms_lookup);
    char buffer[KSYM_NAME_LEN];
    unsigned long size, offset;
    char *module;
    const char *found = lookup(address, &size, &offset, &module, buffer);
    return found && offset == 0 && strcmp(found, name) == 0;
}
#endif

static bool verify(unsigned long table, const struct table_check *check)
{
    unsigned long none = table_entry(table, check->not_implemented[0]);
    size_t i;
    unsigned int nr;

    for (i = 1; i < check->not_implemented_count; ++i)
        if (table_entry(table, check->not_implemented[i]) != none)
            return false;
    for (i = 0; i < check->unique_count; ++i) {
        unsigned long entry = table_entry(table, check->unique[i]);
        for (nr = 0; nr <= TIRN_LAST_COMPARED_SLOT; ++nr)
            if (nr != check->unique[i] && table_entry(table, nr) == entry)
                return false;
    }
#ifdef CONFIG_KALLSYMS
    if (check->names && !(kallsym_is_equal(table_entry(table, 3), "sys_close") &&
                          kallsym_is_equal(table_entry(table, 80), "sys_chdir")))
        return false;
#endif
    return true;
}

/* Entries are functions of the kernel's text, which lies below its read-only data. */
static bool plausible(unsigned long candidate)
{
    unsigned int nr;
    for (nr = 0; nr < TIRN_PLAUSIBLE_SLOTS; ++nr) {
        unsigned long entry = table_entry(candidate, nr);
        if (entry <= lower_bound || entry >= candidate)
            return false;
    }
    return true;
}

static unsigned long look_around(unsigned long address, const struct table_check *check)
{
    long delta;
    for (delta = -TIRN_LOOK_AROUND; delta < TIRN_LOOK_AROUND; ++delta) {
        unsigned long candidate = address + delta;
        if (plausible(candidate) && verify(candidate, check)) {
            printk(KERN_INFO "tirn-syscallhook: At offset %zd\n", (ssize_t)delta);
            return candidate;
        }
    }
    return 0;
}

static void **find_syscall_table(unsigned long *parameter, const struct table_check *check)
{
    unsigned long table = *parameter;
    if (table && !verify(table, check) && !force) {
        table = look_around(table, check);
        if (table)
            *parameter = table;
    }
    if (!table) {
        printk(KERN_ERR
               "tirn-syscallhook: The %s value is not valid, you will need to reboot your system\n",
               check->parameter);
        return NULL;
    }
    return (void **)table;
}

/* A parameter given as 0 stays 0, so that it is refused rather than read at the relocation
 * offset itself on a kernel that runs away from its link address. */
static unsigned long relocate(unsigned long address, unsigned long offset)
{
    return address ? address + offset : 0;
}

static int __init tirn_syscallhook_init(void)
{
    unsigned long offset = (unsigned long)&printk - TIRN_KSYM_ADDRESS_printk;
    size_t i;

    lower_bound &= ~((1UL << 20) - 1);
    syscall_table = relocate(syscall_table, offset);
    syscall32_table = relocate(syscall32_table, offset);
    rodata_start = relocate(rodata_start, offset);
    rodata_end = relocate(rodata_end, offset);

    tirn_ia32_sys_call_table = find_syscall_table(&syscall32_table, &check32);
    if (!tirn_ia32_sys_call_table)
        return -EFAULT;
    tirn_sys_call_table = find_syscall_table(&syscall_table, &check64);
    if (!tirn_sys_call_table)
        return -EFAULT;

    smp_mb();
    for (i = 0; i < ARRAY_SIZE(hooked_slots); ++i)
        hooked_slots[i].saved->entry = *slot_address(&hooked_slots[i]);

    rodata_alias = map_writable((void *)rodata_start, rodata_end - rodata_start);
    if (!rodata_alias) {
        printk(KERN_ERR "tirn-syscallhook: Failed to unprotect read-only memory!\n");
        return -ENOMEM;
    }
    rwdata_offset = (long)((unsigned long)rodata_alias - rodata_start);

    for (i = 0; i < ARRAY_SIZE(hooked_slots); ++i)
        if (hooked(&hooked_slots[i]))
            tirn_syscallhook_poke(slot_address(&hooked_slots[i]), hooked_slots[i].hook);
    smp_mb();
    return 0;
}

/* The registrant links against this module's exports, so it has unregistered by now; what may
 * remain are calls still inside a hook. */
static void __exit tirn_syscallhook_exit(void)
{
    size_t i;

    /* Putting the kernel's entries back over another module's hook would cut that module out. */
    while (check_table())
        schedule_timeout_uninterruptible(1000);
    smp_mb();
    for (i = 0; i < ARRAY_SIZE(hooked_slots); ++i)
        tirn_syscallhook_poke(slot_address(&hooked_slots[i]), hooked_slots[i].saved->entry);
    smp_mb();
    unmap_writable(rodata_alias);
    rodata_alias = NULL;
    wait_event(unregister_wait, atomic_read(&usecnt) == 0);
}

module_init(tirn_syscallhook_init);
module_exit(tirn_syscallhook_exit);

MODULE_VERSION(TIRN_MODULE_VERSION);
MODULE_LICENSE("GPL");
MODULE_AUTHOR("The vexo developers");
MODULE_DESCRIPTION("Interceptor system-call hooks");
