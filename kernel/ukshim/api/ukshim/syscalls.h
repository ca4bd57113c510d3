#ifndef UKSHIM_SYSCALLS_H
#define UKSHIM_SYSCALLS_H

/* The stand-in's kernel image and its system-call tables, and the callers that enter them.
 *
 * The image is one memory file of UKSHIM_IMAGE_PAGES pages mapped read-only, so that a stray
 * write into it faults as it would in the kernel; the stand-in keeps a writable mapping of its
 * own for setting it up, and vmap maps its pages again. It is "linked" at
 * UKSHIM_IMAGE_LINK_BASE but runs elsewhere, so a module that does not relocate a link address
 * reads the wrong memory. Layout, by offset from the image's start:
 *   page 0          text: the entries of the system calls the stand-in does not emulate point at
 *                   distinct bytes of it (never called), and "sys_chdir" lies there;
 *   pages 1 to 4    read-only data (the section's link start and end below), holding the
 *                   64-bit table (UKSHIM_NR_SYSCALLS entries) and the ia32 table
 *                   (UKSHIM_NR_IA32_SYSCALLS entries) with zeros around them;
 *   page 5          other read-only kernel data;
 *   page 6          read-only memory of a loaded module (found by __module_address, its page by
 *                   vmalloc_to_page, not by virt_to_page);
 *   page 7          read-only memory whose page is not marked reserved.
 * The emulated entries are plain functions of the stand-in that record each call. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UKSHIM_IMAGE_PAGES 8
#define UKSHIM_IMAGE_LINK_BASE 0xffffffff81000000UL
#define UKSHIM_IMAGE_SYS_CALL_TABLE 0x1100UL
#define UKSHIM_IMAGE_IA32_SYS_CALL_TABLE 0x1f00UL
#define UKSHIM_IMAGE_RODATA_START 0x1000UL
#define UKSHIM_IMAGE_RODATA_END 0x5000UL
#define UKSHIM_IMAGE_DATA_PAGE 5
#define UKSHIM_IMAGE_MODULE_PAGE 6
#define UKSHIM_IMAGE_UNRESERVED_PAGE 7
#define UKSHIM_NR_SYSCALLS 320
#define UKSHIM_NR_IA32_SYSCALLS 360

/* Where the image runs, and the link address of a run-time address inside it. */
void *ukshim_image_address(unsigned long offset);
unsigned long ukshim_image_link_address(const void *address);

/* Slot `nr` of the 64-bit (ia32 0) or ia32 (ia32 1) table: read, and written as another module
 * patching it would (through the stand-in's own writable mapping). */
void *ukshim_syscall_slot(int ia32, unsigned int nr);
void ukshim_syscall_slot_set(int ia32, unsigned int nr, void *entry);
/* The entry the stand-in booted with. */
void *ukshim_syscall_boot_entry(int ia32, unsigned int nr);

/* Callers: each reads the slot now, as the system-call entry does, and calls it. */
long ukshim_call_open(int ia32, const char *name, int flags, unsigned short mode);
long ukshim_call_close(int ia32, unsigned int fd);
long ukshim_call_uselib(const char *name);
long ukshim_call_mount(int ia32, const char *dev, const char *dir, const char *type,
                       unsigned long flags, const void *data);
long ukshim_call_umount2(int ia32, const char *name, int flags);
/* The ia32 one-argument umount. */
long ukshim_call_oldumount(const char *name);

/* The emulated entries. Each adds a line to the journal, as "sys_open(/a, 0x0, 0) = 3". */
enum ukshim_syscall_entry {
    UKSHIM_SYS_OPEN,
    UKSHIM_SYS_CLOSE,
    UKSHIM_SYS_USELIB,
    UKSHIM_SYS_MOUNT,
    UKSHIM_SYS_UMOUNT, /* umount2 */
    UKSHIM_SYS_OLDUMOUNT,
    UKSHIM_COMPAT_SYS_OPEN,
    UKSHIM_COMPAT_SYS_MOUNT,
    UKSHIM_SYSCALL_ENTRY_COUNT
};
/* The address of an emulated entry. */
void *ukshim_syscall_entry(enum ukshim_syscall_entry entry);
/* What the entry answers from now on; the opens answer descriptors counted from 3 until told. */
void ukshim_syscall_answer(enum ukshim_syscall_entry entry, long answer);
/* Calls of the entry since the last reset. */
unsigned long ukshim_syscall_calls(enum ukshim_syscall_entry entry);

/* The journal: the entries' lines and those added by tests, in order. Off, nothing is added. */
void ukshim_journal_enable(int on);
void ukshim_journal_note(const char *format, ...) __attribute__((format(printf, 1, 2)));
size_t ukshim_journal_count(void);
/* Line i, valid until the next reset; NULL past the end. */
const char *ukshim_journal_line(size_t i);

/* Both tables back as booted, the journal empty and on, the entries' answers and counts reset. */
void ukshim_syscalls_reset(void);

/* The fault-tolerant kernel write: how often it refused a write that would have faulted. And
 * how many vmap mappings were made, and how many are still mapped. */
unsigned long ukshim_kernel_write_faults(void);
unsigned long ukshim_vmap_count(void);
long ukshim_vmap_live(void);

#ifdef __cplusplus
}
#endif

#endif
