/* The stand-in's in-memory filesystems: superblocks, inodes, dentries and mounts in trees with
 * their propagation (peers, slaves, masters), mount namespaces and the mount-table sequence lock.
 * Everything is the test program's memory (not the counted allocator), owned by the stand-in and
 * released by ukshim_vfs_reset. Reference counts start at 0 for what the trees hold themselves,
 * so every count a test sees above 0 is a reference someone took and has to give back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/err.h>
#include <linux/kernel.h>
#include <linux/namei.h>

#include <ukshim/ukshim.h>

#include "vfs_internal.h"

/* Builds filesystem trees for tests, stacks mounts on them and resolves names to paths and back.
   Objects come from one allocator that records each with a release callback, and the reset runs
   that record down. Name lookup starts at the current task's root or working directory and crosses
   mounts as it descends; path printing climbs the same parent and mountpoint links the other way.
   Changes to the mount topology are made under mount_lock, while the dentry trees and object lists
   have no lock of their own. */
DEFINE_SEQLOCK(mount_lock);

/* One ownership record. `release` frees what the object points to, not the object; the reset frees
   the object and this record afterwards. */
struct vfs_object {
    struct vfs_object *next;
    void (*release)(void *object);
    void *object;
};

/* Every object made, newest first, for the reset. Tests build trees from one thread. */
static struct vfs_object *objects;
/* The mounts and list nodes belong to `objects`; these heads are a second way through them, used
   to add up references. */
static struct mount *all_mounts;
static struct dentry_list {
    struct dentry *dentry;
    struct dentry_list *next;
} * all_dentries;
/* The reset leaves this counter alone, so inode numbers are not reused between trees. */
static unsigned long next_ino = 100;

/* Returns zeroed memory and never NULL. The caller must not free it, because the reset will. */
static void *own(size_t size, void (*release)(void *))
{
    struct vfs_object *entry = calloc(1, sizeof(*entry));
    void *object = calloc(1, size);
    if (!entry || !object) {
        fprintf(stderr, "ukshim: out of memory building a filesystem\n");
        abort();
    }
    entry->object = object;
    entry->release = release;
    entry->next = objects;
    objects = entry;
    return object;
}

static void release_inode(void *object)
{
    struct inode *inode = object;
    free(inode->i_data);
    free((char *)inode->i_link);
    /* The head moves on before the lock is freed, as fl_next lies inside the freed memory. */
    while (inode->i_flock) {
        struct file_lock *lock = inode->i_flock;
        inode->i_flock = lock->fl_next;
        free(lock);
    }
    mutex_destroy(&inode->i_mutex);
}

static void release_dentry(void *object)
{
    struct dentry *dentry = object;
    free((char *)dentry->d_name.name);
}

static void release_mount(void *object)
{
    struct mount *mount = object;
    free((char *)mount->mnt_devname);
}

static void release_plain(void *object) { (void)object; }

void ukshim_fatal(const char *what)
{
    fprintf(stderr, "ukshim: %s\n", what);
    abort();
}

/* ---- References. */

struct dentry *dget(struct dentry *dentry)
{
    if (dentry)
        __atomic_add_fetch(&dentry->d_count, 1, __ATOMIC_SEQ_CST);
    return dentry;
}

void dput(struct dentry *dentry)
{
    /* An idle dentry has count 0, so a result below 0 means one dput more than there were dgets. */
    if (dentry && __atomic_sub_fetch(&dentry->d_count, 1, __ATOMIC_SEQ_CST) < 0)
        ukshim_fatal("dput of a dentry nobody holds");
}

struct vfsmount *mntget(struct vfsmount *mnt)
{
    if (mnt)
        __atomic_add_fetch(&real_mount_of(mnt)->mnt_pcp->mnt_count, 1, __ATOMIC_SEQ_CST);
    return mnt;
}

void mntput(struct vfsmount *mnt)
{
    if (mnt && __atomic_sub_fetch(&real_mount_of(mnt)->mnt_pcp->mnt_count, 1, __ATOMIC_SEQ_CST) < 0)
        ukshim_fatal("mntput of a mount nobody holds");
}

void path_get(const struct path *path)
{
    mntget(path->mnt);
    dget(path->dentry);
}

void path_put(const struct path *path)
{
    dput(path->dentry);
    mntput(path->mnt);
}

/* A file opened once adds 3 here: one for its dentry, one for its mount and one for the open file
   itself. A balanced test ends at the number it started from. */
long ukshim_vfs_references(void)
{
    long total = 0;
    struct dentry_list *entry;
    struct mount *mount;
    for (entry = all_dentries; entry; entry = entry->next)
        total += __atomic_load_n(&entry->dentry->d_count, __ATOMIC_SEQ_CST);
    for (mount = all_mounts; mount; mount = mount->all_next)
        total += __atomic_load_n(&mount->mnt_pcp->mnt_count, __ATOMIC_SEQ_CST);
    return total + ukshim_open_file_count();
}

/* ---- Building trees. */

struct super_block *ukshim_sb_new(const char *type, unsigned long flags)
{
    struct super_block *sb = own(sizeof(*sb), release_plain);
    struct file_system_type *fs_type = own(sizeof(*fs_type), release_plain);
    /* The type string is kept by pointer and has to live as long as the superblock. */
    fs_type->name = type;
    sb->s_type = fs_type;
    sb->s_flags = flags;
    return sb;
}

void ukshim_sb_set_flags(struct super_block *sb, unsigned long flags) { sb->s_flags = flags; }

/* Errors are handed on as given, so pass negative codes; 0 switches the failure off. dentry_open
   reports the first and vfs_getattr the second. */
void ukshim_sb_set_errors(struct super_block *sb, int dentry_open_error, int getattr_error)
{
    sb->s_dentry_open_error = dentry_open_error;
    sb->s_getattr_error = getattr_error;
}

static struct inode *new_inode(struct super_block *sb, unsigned int mode, unsigned int uid)
{
    struct inode *inode = own(sizeof(*inode), release_inode);
    inode->i_mode = (umode_t)mode;
    inode->i_uid = KUIDT_INIT(uid);
    inode->i_sb = sb;
    inode->i_ino = next_ino++;
    inode->i_nlink = 1;
    mutex_init(&inode->i_mutex);
    return inode;
}

static struct dentry *new_dentry(struct dentry *parent, const char *name, struct super_block *sb)
{
    struct dentry *dentry = own(sizeof(*dentry), release_dentry);
    struct dentry_list *entry = own(sizeof(*entry), release_plain);
    char *copy = strdup(name);
    if (!copy)
        ukshim_fatal("out of memory building a filesystem");
    dentry->d_name.name = (const unsigned char *)copy;
    dentry->d_name.len = (u32)strlen(copy);
    dentry->d_sb = sb;
    /* A dentry without a parent is its own parent, which marks it as a root. It is also unhashed,
       so tests for deletion have to exclude roots. */
    dentry->d_parent = parent ? parent : dentry;
    dentry->d_hashed = parent != NULL;
    if (parent) {
        /* Children are added in front, so a name lookup meets the newest one first. */
        dentry->d_sibling = parent->d_children;
        parent->d_children = dentry;
    }
    entry->dentry = dentry;
    entry->next = all_dentries;
    all_dentries = entry;
    return dentry;
}

struct dentry *ukshim_vfs_create(struct dentry *dir, const char *name, unsigned int mode,
                                 unsigned int uid)
{
    struct dentry *dentry = new_dentry(dir, name, dir->d_sb);
    dentry->d_inode = new_inode(dir->d_sb, mode, uid);
    return dentry;
}

struct dentry *ukshim_vfs_symlink(struct dentry *dir, const char *name, const char *target)
{
    /* The target is copied, and walk resolves it anew each time the link is followed. */
    struct dentry *dentry = ukshim_vfs_create(dir, name, S_IFLNK | 0777, 0);
    dentry->d_inode->i_link = strdup(target);
    return dentry;
}

static char *pipe_dname(struct dentry *dentry, char *buffer, int buflen)
{
    char name[64];
    /* For inode 100 the text is "pipe:[100]", 10 characters. With a buflen of 64 it starts at
       offset 53 and its terminator takes offset 63; a buflen of 10 is too short. */
    int length = snprintf(name, sizeof(name), "pipe:[%lu]", dentry->d_inode->i_ino);
    if (length + 1 > buflen)
        return ERR_PTR(-ENAMETOOLONG);
    memcpy(buffer + buflen - length - 1, name, (size_t)length + 1);
    return buffer + buflen - length - 1;
}

static const struct dentry_operations pipe_dentry_operations = {.d_dname = pipe_dname};

struct dentry *ukshim_vfs_pseudo(struct vfsmount *internal)
{
    /* Having no parent, this dentry has no path to climb; d_path gets its text from d_dname
       instead. */
    struct dentry *dentry = new_dentry(NULL, "", internal->mnt_sb);
    dentry->d_inode = new_inode(internal->mnt_sb, S_IFIFO | 0600, 0);
    dentry->d_op = &pipe_dentry_operations;
    return dentry;
}

void ukshim_vfs_set_data(struct dentry *dentry, const void *data, size_t size)
{
    struct inode *inode = dentry->d_inode;
    free(inode->i_data);
    /* Size 0 still asks for one byte, because malloc(0) may return NULL and would look like a
       failure. */
    inode->i_data = malloc(size ? size : 1);
    if (!inode->i_data)
        ukshim_fatal("out of memory building a filesystem");
    memcpy(inode->i_data, data, size);
    inode->i_data_len = size;
    inode->i_size = (loff_t)size;
}

const char *ukshim_vfs_data(struct dentry *dentry) { return dentry->d_inode->i_data; }
long long ukshim_vfs_size(struct dentry *dentry) { return dentry->d_inode->i_size; }
int ukshim_vfs_writecount(struct dentry *dentry)
{
    return atomic_read(&dentry->d_inode->i_writecount);
}
unsigned long ukshim_vfs_ino(struct dentry *dentry) { return dentry->d_inode->i_ino; }
/* The dentry stays in its parent's child list and keeps its inode, so open files go on working.
   Lookups skip it once it is unhashed, which lets a new file take the name. */
void ukshim_vfs_unlink(struct dentry *dentry)
{
    dentry->d_hashed = false;
    if (dentry->d_inode && dentry->d_inode->i_nlink)
        --dentry->d_inode->i_nlink;
}
int ukshim_vfs_is_deleted(struct dentry *dentry) { return !dentry->d_hashed && !IS_ROOT(dentry); }
int ukshim_vfs_dentry_count(struct dentry *dentry) { return dentry->d_count; }
void ukshim_vfs_set_inode_flags(struct dentry *dentry, unsigned int flags)
{
    dentry->d_inode->i_flags = flags;
}
void ukshim_vfs_set_mode(struct dentry *dentry, unsigned int mode)
{
    dentry->d_inode->i_mode = (umode_t)mode;
}
/* The inode is still on the ownership list and is freed by the reset. Opening the dentry now gives
   -ENOENT. */
void ukshim_vfs_drop_inode(struct dentry *dentry) { dentry->d_inode = NULL; }

/* `end` is inclusive, as locks_mandatory_area compares it. The lock belongs to the inode and is
   freed with it. */
void ukshim_vfs_add_lock(struct dentry *dentry, int lease, long long start, long long end)
{
    struct file_lock *lock = calloc(1, sizeof(*lock));
    if (!lock)
        ukshim_fatal("out of memory building a filesystem");
    lock->fl_flags = lease ? FL_LEASE : FL_POSIX;
    lock->fl_start = start;
    lock->fl_end = end;
    lock->fl_next = dentry->d_inode->i_flock;
    dentry->d_inode->i_flock = lock;
}

/* The mount starts detached, with a fresh root directory, no namespace and itself as parent. Being
   its own parent is how path printing recognizes the top of a mount tree. */
struct vfsmount *ukshim_mount_new(struct super_block *sb, const char *devname)
{
    struct mount *mount = own(sizeof(*mount), release_mount);
    struct dentry *root = new_dentry(NULL, "/", sb);
    root->d_inode = new_inode(sb, S_IFDIR | 0755, 0);
    mount->mnt_devname = devname ? strdup(devname) : NULL;
    mount->mnt_pcp = &mount->pcp;
    mount->mnt_parent = mount;
    mount->mnt_mountpoint = root;
    mount->mnt.mnt_root = root;
    mount->mnt.mnt_sb = sb;
    /* The list heads must point to themselves before use: in the zeroed memory, adding to or
       walking a list would follow NULL. */
    INIT_LIST_HEAD(&mount->mnt_hash);
    INIT_LIST_HEAD(&mount->mnt_mounts);
    INIT_LIST_HEAD(&mount->mnt_child);
    INIT_LIST_HEAD(&mount->mnt_instance);
    INIT_LIST_HEAD(&mount->mnt_list);
    INIT_LIST_HEAD(&mount->mnt_expire);
    INIT_LIST_HEAD(&mount->mnt_share);
    INIT_LIST_HEAD(&mount->mnt_slave_list);
    INIT_LIST_HEAD(&mount->mnt_slave);
    mount->all_next = all_mounts;
    all_mounts = mount;
    return &mount->mnt;
}

/* A bind mount of `mnt`: the same filesystem and root, a mount of its own. */
struct vfsmount *ukshim_mount_bind(struct vfsmount *mnt)
{
    struct vfsmount *bind = ukshim_mount_new(mnt->mnt_sb, real_mount_of(mnt)->mnt_devname);
    /* The root directory that ukshim_mount_new made is dropped for the shared one; it stays on the
       ownership list until the reset. */
    bind->mnt_root = mnt->mnt_root;
    real_mount_of(bind)->mnt_mountpoint = mnt->mnt_root;
    return bind;
}

struct dentry *ukshim_mount_root(struct vfsmount *mnt) { return mnt->mnt_root; }
int ukshim_mount_count(struct vfsmount *mnt) { return real_mount_of(mnt)->mnt_pcp->mnt_count; }

/* Stamps a mount and everything mounted below it. The caller holds mount_lock for writing, since
   the child lists are walked. */
static void set_namespace(struct mount *mount, struct mnt_namespace *ns)
{
    struct mount *child;
    mount->mnt_ns = ns;
    list_for_each_entry(child, &mount->mnt_mounts, mnt_child) set_namespace(child, ns);
}

/* The child must not be attached already, because it is not taken off an earlier parent's list.
   Mounts below it move into the parent's namespace with it; if the parent has none yet,
   ukshim_namespace_new stamps them later. */
void ukshim_mount_attach(struct vfsmount *child_mnt, struct vfsmount *parent_mnt,
                         struct dentry *mountpoint)
{
    struct mount *child = real_mount_of(child_mnt);
    struct mount *parent = real_mount_of(parent_mnt);
    write_seqlock(&mount_lock);
    child->mnt_parent = parent;
    child->mnt_mountpoint = mountpoint;
    /* Adding at the tail keeps the children in mounting order, which __lookup_mnt relies on to
       tell first from last. */
    list_add_tail(&child->mnt_child, &parent->mnt_mounts);
    set_namespace(child, parent->mnt_ns);
    write_sequnlock(&mount_lock);
}

void ukshim_mount_make_peers(struct vfsmount *a, struct vfsmount *b)
{
    write_seqlock(&mount_lock);
    /* Puts b into the ring right after a. b should be alone in its ring, as its old links are
       overwritten. */
    list_add(&real_mount_of(b)->mnt_share, &real_mount_of(a)->mnt_share);
    write_sequnlock(&mount_lock);
}

void ukshim_mount_make_slave(struct vfsmount *slave_mnt, struct vfsmount *master_mnt)
{
    struct mount *slave = real_mount_of(slave_mnt);
    struct mount *master = real_mount_of(master_mnt);
    write_seqlock(&mount_lock);
    slave->mnt_master = master;
    list_add_tail(&slave->mnt_slave, &master->mnt_slave_list);
    write_sequnlock(&mount_lock);
}

static struct mnt_namespace *all_namespaces;

struct mnt_namespace *ukshim_namespace_new(struct vfsmount *root)
{
    struct mnt_namespace *ns = own(sizeof(*ns), release_plain);
    atomic_set(&ns->count, 1);
    INIT_LIST_HEAD(&ns->list);
    init_waitqueue_head(&ns->poll);
    ns->root = real_mount_of(root);
    ns->all_next = all_namespaces;
    all_namespaces = ns;
    /* Only the stamping needs the lock; until then no mount refers to the new namespace. */
    write_seqlock(&mount_lock);
    set_namespace(ns->root, ns);
    write_sequnlock(&mount_lock);
    return ns;
}

/* Holds the lock until ukshim_mount_write_end, and the sequence is odd meanwhile. Calls that take
   the lock themselves, such as ukshim_mount_attach, would deadlock in between. */
void ukshim_mount_write_begin(void) { write_seqlock(&mount_lock); }
void ukshim_mount_write_end(void) { write_sequnlock(&mount_lock); }
unsigned ukshim_mount_sequence(void) { return read_seqcount_raw(&mount_lock.seqcount); }

/* The kernel's child-mount lookup: the first (dir 0) or last (dir 1) mount made on `dentry` of
 * `mnt`. The caller holds the mount lock or repeats on a changed sequence. */
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry, int dir)
{
    struct mount *parent = real_mount_of(mnt);
    struct mount *child, *found = NULL;
    list_for_each_entry(child, &parent->mnt_mounts, mnt_child)
    {
        /* With A and then B mounted on one dentry, dir 0 stops at A, while dir 1 runs through the
           list and ends with B. */
        if (child->mnt_mountpoint != dentry)
            continue;
        found = child;
        if (!dir)
            break;
    }
    return found;
}

/* ---- Names. */

int ukshim_prepend_path(const struct path *path, const struct path *root, char *buf, int buflen,
                        char **text)
{
    /* The text is built backwards from the end of buf. For /usr/bin and a buflen of 16 the
       terminator goes to offset 15, "bin" to 12, its slash to 11, "usr" to 8 and its slash to 7,
       so *text is buf + 7. The result is 0 on success, 1 when the path is deleted or not below
       root, and negative when buf is too small. */
    struct dentry *dentry = path->dentry;
    struct mount *mount = real_mount_of(path->mnt);
    char *end = buf + buflen;
    char *start = end;

    if (buflen < 1)
        return -ENAMETOOLONG;
    *--start = '\0';
    if (!dentry->d_hashed && !IS_ROOT(dentry))
        return 1; /* deleted */
    while (dentry != root->dentry || &mount->mnt != root->mnt) {
        /* At the root of a mount the climb goes on from the mountpoint in the parent mount.
           Nothing is written for this step, so the root's own name "/" never gets into the text. */
        if (dentry == mount->mnt.mnt_root || IS_ROOT(dentry)) {
            /* The top mount was reached without meeting `root`, so the path lies outside it. */
            if (mount->mnt_parent == mount)
                return 1;
            dentry = mount->mnt_mountpoint;
            mount = mount->mnt_parent;
            continue;
        }
        /* The 1 is for the slash: with 4 bytes left a name of 3 just fits. */
        if (start - buf < (long)dentry->d_name.len + 1)
            return -ENAMETOOLONG;
        start -= dentry->d_name.len;
        memcpy(start, dentry->d_name.name, dentry->d_name.len);
        *--start = '/';
        dentry = dentry->d_parent;
    }
    /* No component was written, so the path is the root itself and reads "/". */
    if (*start == '\0') {
        if (start == buf)
            return -ENAMETOOLONG;
        *--start = '/';
    }
    *text = start;
    return 0;
}

char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
    char *text = NULL;
    int result = ukshim_prepend_path(path, root, buf, buflen, &text);
    if (result < 0)
        return ERR_PTR(result);
    /* Callers have three outcomes to tell apart: an error pointer for a short buffer, NULL for a
       deleted or unreachable path, and otherwise text that lies inside buf. */
    return result ? NULL : text;
}

char *d_path(const struct path *path, char *buf, int buflen)
{
    struct fs_struct *fs = current->fs;
    struct path root;
    char *text;
    if (path->dentry->d_op && path->dentry->d_op->d_dname)
        return path->dentry->d_op->d_dname(path->dentry, buf, buflen);
    if (!fs)
        return NULL;
    /* The lock keeps mount and dentry a matching pair, and the references are taken before it is
       dropped so that the root stays held while the text is built. */
    spin_lock(&fs->lock);
    root = fs->root;
    path_get(&root);
    spin_unlock(&fs->lock);
    text = __d_path(path, &root, buf, buflen);
    path_put(&root);
    return text;
}

/* ---- Lookup. */

#define MAX_LINKS 40

static int walk(struct path *at, const char *name, unsigned int flags, int *links);

/* Takes the last mount made on the spot and repeats, because the root of that mount may itself be
   covered. No references are taken. */
static void cross_mounts(struct path *at)
{
    struct mount *child;
    while ((child = __lookup_mnt(at->mnt, at->dentry, 1)) != NULL) {
        at->mnt = &child->mnt;
        at->dentry = child->mnt.mnt_root;
    }
}

/* Moves *at along the name, one component per round. On an error *at is left part of the way, so
   callers must discard it. `links` is shared with the recursive calls and limits the whole lookup. */
static int walk(struct path *at, const char *name, unsigned int flags, int *links)
{
    struct fs_struct *fs = current->fs;
    const char *cursor = name;

    /* An absolute name, a symlink target included, starts again from the task's root whatever *at
       was. */
    if (*name == '/') {
        if (!fs)
            return -ENOENT;
        at->mnt = fs->root.mnt;
        at->dentry = fs->root.dentry;
    }
    while (*cursor) {
        const char *end;
        struct dentry *child;
        size_t length;
        bool last;

        while (*cursor == '/')
            ++cursor;
        if (!*cursor)
            break;
        end = strchr(cursor, '/');
        length = end ? (size_t)(end - cursor) : strlen(cursor);
        /* Trailing slashes do not count as a further component: in "a/b//" the last one is b. */
        last = !end || !end[strspn(end, "/")];
        if (!at->dentry->d_inode || !S_ISDIR(at->dentry->d_inode->i_mode))
            return -ENOTDIR;
        /* Unhashed children are passed over, so a deleted file does not hide an older or newer one
           with its name. */
        for (child = at->dentry->d_children; child; child = child->d_sibling)
            if (child->d_hashed && child->d_name.len == length &&
                memcmp(child->d_name.name, cursor, length) == 0)
                break;
        if (!child)
            return -ENOENT;
        at->dentry = child;
        /* `child` still names the dentry found in the directory, so the symlink test below looks
           at it and not at a mount covering it. */
        cross_mounts(at);
        /* A link in the middle of a name is always followed, one at the end only with
           LOOKUP_FOLLOW. */
        if (child->d_inode && S_ISLNK(child->d_inode->i_mode) &&
            (!last || (flags & LOOKUP_FOLLOW))) {
            int result;
            /* Counted before the comparison, so 40 links pass and the 41st gives -ELOOP. */
            if (++*links > MAX_LINKS)
                return -ELOOP;
            /* A relative target is resolved from the directory that holds the link. */
            at->dentry = child->d_parent;
            result = walk(at, child->d_inode->i_link, LOOKUP_FOLLOW, links);
            if (result)
                return result;
        }
        cursor += length;
    }
    return 0;
}

/* On success *path carries references that the caller gives back with path_put; on failure it is
   not written. */
int kern_path(const char *name, unsigned int flags, struct path *path)
{
    struct fs_struct *fs = current->fs;
    struct path at = {NULL, NULL};
    int links = 0;
    int result;

    if (!name || !*name)
        return -ENOENT;
    if (!fs)
        return -ENOENT;
    at = *name == '/' ? fs->root : fs->pwd;
    /* Something may be mounted on the starting directory itself, which walk does not check for a
       relative name. */
    cross_mounts(&at);
    result = walk(&at, name, flags, &links);
    if (result)
        return result;
    *path = at;
    path_get(path);
    return 0;
}

/* ---- Reset. */

void ukshim_tasks_reset(void);

void ukshim_vfs_reset(void)
{
    /* Tasks go first, as their fs contexts and namespace pointers lead into the objects freed
       below. */
    ukshim_tasks_reset();
    while (objects) {
        struct vfs_object *entry = objects;
        objects = entry->next;
        /* The callbacks touch only what their own object holds, so it does not matter which
           objects are gone already. */
        entry->release(entry->object);
        free(entry->object);
        free(entry);
    }
    /* The nodes of these lists were freed with the objects; a stale head would send
       ukshim_vfs_references into freed memory. */
    all_mounts = NULL;
    all_dentries = NULL;
    all_namespaces = NULL;
}
