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
struct mnt_namespace;
struct super_block;
struct task_struct;
struct uts_namespace;
struct vfsmount;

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
int ukshim_sysctl_call(struct ctl_table *table, int write, void *buffer, size_t *length,
                       long long *position);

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

/* ---- In-memory filesystems (see src/vfs.c). Objects belong to the stand-in until
 * ukshim_vfs_reset; reference counts start at 0 for what the trees hold themselves. */

/* Superblock flags: 1 read-only, 64 mandatory locking allowed. */
struct super_block *ukshim_sb_new(const char *type, unsigned long flags);
void ukshim_sb_set_flags(struct super_block *sb, unsigned long flags);
/* What dentry_open and vfs_getattr answer on this filesystem (0: they work). */
void ukshim_sb_set_errors(struct super_block *sb, int dentry_open_error, int getattr_error);
/* A mount with a fresh root directory, its own parent, in no namespace. */
struct vfsmount *ukshim_mount_new(struct super_block *sb, const char *devname);
/* A bind mount: the same filesystem and root dentry, a mount of its own, detached. */
struct vfsmount *ukshim_mount_bind(struct vfsmount *mnt);
struct dentry *ukshim_mount_root(struct vfsmount *mnt);
int ukshim_mount_count(struct vfsmount *mnt);
/* Mounts `child` on `mountpoint` of `parent`; it joins the parent's namespace. */
void ukshim_mount_attach(struct vfsmount *child, struct vfsmount *parent,
                         struct dentry *mountpoint);
/* `b` joins the ring of shared peers of `a`; `slave` receives propagation from `master`. */
void ukshim_mount_make_peers(struct vfsmount *a, struct vfsmount *b);
void ukshim_mount_make_slave(struct vfsmount *slave, struct vfsmount *master);
/* A mount namespace whose root is `root`; the tree below it joins it. */
struct mnt_namespace *ukshim_namespace_new(struct vfsmount *root);
/* The writer side of the mount-table sequence lock, and the sequence itself. */
void ukshim_mount_write_begin(void);
void ukshim_mount_write_end(void);
unsigned ukshim_mount_sequence(void);

/* A file, directory or other node (mode with its type bits) owned by `uid`. */
struct dentry *ukshim_vfs_create(struct dentry *dir, const char *name, unsigned int mode,
                                 unsigned int uid);
struct dentry *ukshim_vfs_symlink(struct dentry *dir, const char *name, const char *target);
/* A pipe on an internal mount: unhashed, its own parent, named "pipe:[<inode>]" by its
 * operations. */
struct dentry *ukshim_vfs_pseudo(struct vfsmount *internal);
void ukshim_vfs_set_data(struct dentry *dentry, const void *data, size_t size);
const char *ukshim_vfs_data(struct dentry *dentry);
long long ukshim_vfs_size(struct dentry *dentry);
int ukshim_vfs_writecount(struct dentry *dentry);
int ukshim_vfs_is_deleted(struct dentry *dentry);
unsigned long ukshim_vfs_ino(struct dentry *dentry);
/* Unlinks as the kernel does: the dentry stays, unhashed. */
void ukshim_vfs_unlink(struct dentry *dentry);
int ukshim_vfs_dentry_count(struct dentry *dentry);
/* Inode flags: 4 append-only, 8 immutable. */
void ukshim_vfs_set_inode_flags(struct dentry *dentry, unsigned int flags);
void ukshim_vfs_set_mode(struct dentry *dentry, unsigned int mode);
/* Makes the dentry negative (no inode), as a lookup that found nothing leaves it. */
void ukshim_vfs_drop_inode(struct dentry *dentry);
/* A lease, or a byte-range lock over [start, end]. */
void ukshim_vfs_add_lock(struct dentry *dentry, int lease, long long start, long long end);

/* An open file as a system call would make it (NULL when refused), and its position. */
struct file *ukshim_vfs_open(struct vfsmount *mnt, struct dentry *dentry, int flags);
void ukshim_vfs_close(struct file *file);
long long ukshim_vfs_file_position(struct file *file);
void ukshim_vfs_file_set_position(struct file *file, long long position);

/* References taken on dentries and mounts and not given back, plus files still open. */
long ukshim_vfs_references(void);
long ukshim_open_file_count(void);
/* Frees every filesystem object and task. */
void ukshim_vfs_reset(void);

/* ---- Tasks. */

struct uts_namespace *ukshim_uts_new(const char *nodename);
void ukshim_uts_free(struct uts_namespace *uts);
/* A task in the initial pid namespace; with_fs gives it a file-system context rooted at the
 * namespace's root (which it then needs). */
struct task_struct *ukshim_task_new(int pid, struct mnt_namespace *ns, struct uts_namespace *uts,
                                    unsigned int fsuid, int with_fs);
void ukshim_task_set_root(struct task_struct *task, struct vfsmount *mnt, struct dentry *dentry);
int ukshim_task_fs_users(struct task_struct *task);
/* The calling thread's `current`; NULL makes it a task without context or namespaces. */
void ukshim_set_current(struct task_struct *task);

#ifdef __cplusplus
}
#endif

#endif
