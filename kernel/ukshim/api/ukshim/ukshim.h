#ifndef UKSHIM_UKSHIM_H
#define UKSHIM_UKSHIM_H

/* What tests use to drive and observe the user-space stand-in of the kernel. Only opaque kernel
 * types appear here, so C++ tests include it without the kernel headers. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ctl_table;
struct dentry;
struct file;

/* ---- Allocation: kmalloc, kzalloc, kcalloc, vmalloc, vzalloc and pages share one counter. */

/* The n-th allocation from now (1: the next one) fails; 0 fails none. */
void ukshim_fail_nth_allocation(unsigned long n);
/* Whether the armed failure has happened since it was armed. */
int ukshim_injected_failure_happened(void);
/* Allocations made (including failed ones) since the program started. */
unsigned long ukshim_allocation_count(void);
/* Blocks handed out and not yet freed. */
long ukshim_live_allocations(void);

/* ---- Kernel log: each printk line with its level digit ('0'..'7', 'd' for default). */

size_t ukshim_log_count(void);
/* Text of line i without its level prefix (the trailing newline kept); NULL past the end. The
 * pointer stays valid until ukshim_log_clear. */
const char *ukshim_log_text(size_t i);
char ukshim_log_level(size_t i);
void ukshim_log_clear(void);

/* ---- User memory: a pointer into a page that faults on every access. The bytes just before it
 * are ordinary memory, so `ukshim_user_before_fault(n)` gives n usable bytes followed by the
 * fault. Anything else a test passes as a user pointer is ordinary memory. */

void *ukshim_faulting_user_pointer(void);
void *ukshim_user_before_fault(size_t n);

/* ---- Modules linked into the program, by name. */

/* Runs the module's init function; its result, or -ENOENT for an unknown module. */
int ukshim_module_load(const char *module);
/* Runs the module's exit function (after a successful load only); 0, or -ENOENT. */
int ukshim_module_unload(const char *module);
/* A module-information text ("license", "version", ...), NULL when not given. */
const char *ukshim_module_info(const char *module, const char *tag);
/* Sets a parameter from text as the module loader would; 0, -ENOENT or -EINVAL. */
int ukshim_module_param_set(const char *module, const char *name, const char *value);
/* The sysfs mode of a parameter (-1 for none) and its description (NULL for none). */
int ukshim_module_param_perm(const char *module, const char *name);
const char *ukshim_module_param_desc(const char *module, const char *name);
/* The address an exported symbol resolves to, NULL when nothing exports it. */
void *ukshim_symbol_address(const char *name);

/* ---- Sysctl tree: paths relative to /proc/sys, as "tirn/fi/DDVC/device". */

struct ctl_table *ukshim_sysctl_find(const char *path);
/* Mode of a file or directory entry (-1 when absent). */
int ukshim_sysctl_mode(const char *path);
size_t ukshim_sysctl_file_count(void);
/* Calls the file's handler as a read (write 0) or write system call would. */
int ukshim_sysctl_call(struct ctl_table *table, int write, void *buffer, size_t *length, long long *position);

/* ---- securityfs: paths relative to its top, as "tirn/fi/DDVC/device". */

struct dentry *ukshim_securityfs_find(const char *path);
int ukshim_securityfs_mode(const char *path);
size_t ukshim_securityfs_entry_count(void);
/* The next securityfs_create_dir/file of this name fails with this error. */
void ukshim_securityfs_refuse(const char *name, int error);

/* ---- Open files on a dentry with file operations, driven as the system calls would. */

/* Opens through the inode's file operations; NULL with *error set when open refuses. */
struct file *ukshim_file_open(struct dentry *dentry, unsigned int flags, int *error);
long ukshim_file_read(struct file *file, void *buffer, size_t count);
long ukshim_file_write(struct file *file, const void *buffer, size_t count);
long long ukshim_file_position(struct file *file);
void ukshim_file_set_position(struct file *file, long long position);
/* Calls release and frees the file. */
void ukshim_file_close(struct file *file);

#ifdef __cplusplus
}
#endif

#endif
