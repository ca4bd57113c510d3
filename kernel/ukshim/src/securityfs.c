/* securityfs as a tree of nodes, each a dentry with its inode. Tests find a file by its path and
 * drive its file operations through ukshim_file_*, as the system calls would. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/security.h>
#include <linux/slab.h>

#include <ukshim/ukshim.h>

/* Keeps entries in one sibling list per directory, with top_entries for those that have no parent.
   create checks and links a node, securityfs_remove unlinks and frees it, and the remaining
   functions look nodes up by path, count them or arrange a refusal. Callers hold only the dentry
   inside a node, which node_of turns back into the node, so that pointer dies with
   securityfs_remove. One mutex guards the lists and the refusal. */
struct node {
    struct dentry dentry;
    struct inode inode;
    struct node *parent;
    struct node *children;
    struct node *sibling;
    char name[];
};

static pthread_mutex_t securityfs_lock = PTHREAD_MUTEX_INITIALIZER;
static struct node *top_entries;
static char refused_name[256];
/* A positive error number while a refusal is waiting, 0 when there is none. */
static int refused_error;

static struct node *node_of(struct dentry *dentry)
{
    return container_of(dentry, struct node, dentry);
}

/* Returns the address of the list head, so callers can both walk the list and change its first
   link. A null parent means the top level. */
static struct node **children_of(struct node *parent)
{
    return parent ? &parent->children : &top_entries;
}

/* name need not end at length, as it may be one part of a longer path. Comparing lengths first
   keeps "ab" from matching a search for "a". The caller holds securityfs_lock. */
static struct node *find_child(struct node *parent, const char *name, size_t length)
{
    struct node *child;
    for (child = *children_of(parent); child; child = child->sibling)
        if (strlen(child->name) == length && strncmp(child->name, name, length) == 0)
            return child;
    return NULL;
}

static struct dentry *create(const char *name, umode_t mode, struct dentry *parent_dentry,
                             void *data, const struct file_operations *fops)
{
    struct node *parent = parent_dentry ? node_of(parent_dentry) : NULL;
    size_t length = strlen(name);
    struct node *node;

    pthread_mutex_lock(&securityfs_lock);
    /* The refusal goes by name alone, in whichever directory, and before the other checks. It is
       used up here, so a second attempt at the same name goes through to them. */
    if (refused_error && strcmp(refused_name, name) == 0) {
        int error = refused_error;
        refused_error = 0;
        pthread_mutex_unlock(&securityfs_lock);
        return ERR_PTR(-error);
    }
    if (parent && !S_ISDIR(parent->inode.i_mode)) {
        pthread_mutex_unlock(&securityfs_lock);
        return ERR_PTR(-ENOTDIR);
    }
    /* The check and the linking below happen under one hold of the lock, so two threads cannot
       both add the same name. */
    if (find_child(parent, name, length)) {
        pthread_mutex_unlock(&securityfs_lock);
        return ERR_PTR(-EEXIST);
    }
    /* The name is stored behind the node in the same block, with one byte for its terminator, so
       the caller's string need not outlive the call. */
    node = kzalloc(sizeof(*node) + length + 1, GFP_KERNEL);
    if (!node) {
        pthread_mutex_unlock(&securityfs_lock);
        return ERR_PTR(-ENOMEM);
    }
    memcpy(node->name, name, length + 1);
    node->dentry.d_name.name = (const unsigned char *)node->name;
    node->dentry.d_name.len = (u32)length;
    /* A top-level entry is its own parent, so d_parent is never null. */
    node->dentry.d_parent = parent ? &parent->dentry : &node->dentry;
    node->dentry.d_inode = &node->inode;
    node->inode.i_mode = mode;
    node->inode.i_private = data;
    node->inode.i_fop = fops;
    node->parent = parent;
    /* New entries go to the front of the list. */
    node->sibling = *children_of(parent);
    *children_of(parent) = node;
    pthread_mutex_unlock(&securityfs_lock);
    return &node->dentry;
}

struct dentry *securityfs_create_dir(const char *name, struct dentry *parent)
{
    return create(name, S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO, parent, NULL, NULL);
}

/* A mode without file type bits becomes a regular file; a type already given is kept. */
struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent,
                                      void *data, const struct file_operations *fops)
{
    if (!(mode & S_IFMT))
        mode |= S_IFREG;
    return create(name, mode, parent, data, fops);
}

/* Null and error pointers are ignored, so cleanup code can pass on the result of a create that
   failed. */
void securityfs_remove(struct dentry *dentry)
{
    struct node *node;
    struct node **link;
    if (IS_ERR_OR_NULL(dentry))
        return;
    node = node_of(dentry);
    pthread_mutex_lock(&securityfs_lock);
    /* As the kernel's, removing a directory that still has entries does nothing. */
    if (node->children) {
        pthread_mutex_unlock(&securityfs_lock);
        return;
    }
    /* link points at whichever pointer leads to the node, the list head or a sibling field, so the
       first entry needs no case of its own. */
    for (link = children_of(node->parent); *link; link = &(*link)->sibling) {
        if (*link == node) {
            *link = node->sibling;
            break;
        }
    }
    pthread_mutex_unlock(&securityfs_lock);
    kfree(node);
}

/* For "a/b" this finds "a" at the top level, then "b" among its children. */
static struct node *find_path_locked(const char *path)
{
    struct node *node = NULL;
    for (;;) {
        const char *slash = strchr(path, '/');
        size_t length = slash ? (size_t)(slash - path) : strlen(path);
        node = find_child(node, path, length);
        /* A missing part must end the search at once, since a null node would send the next part
           back to the top level. */
        if (!node || !slash)
            return node;
        path = slash + 1;
    }
}

struct dentry *ukshim_securityfs_find(const char *path)
{
    struct node *node;
    pthread_mutex_lock(&securityfs_lock);
    node = find_path_locked(path);
    pthread_mutex_unlock(&securityfs_lock);
    return node ? &node->dentry : NULL;
}

/* The mode includes the file type bits; -1 means there is no such path. */
int ukshim_securityfs_mode(const char *path)
{
    struct dentry *dentry = ukshim_securityfs_find(path);
    return dentry ? dentry->d_inode->i_mode : -1;
}

/* Recurses into children and loops over siblings, so a directory holding two files counts as 3. */
static size_t count_below(struct node *first)
{
    size_t count = 0;
    struct node *node;
    for (node = first; node; node = node->sibling)
        count += 1 + count_below(node->children);
    return count;
}

size_t ukshim_securityfs_entry_count(void)
{
    size_t count;
    pthread_mutex_lock(&securityfs_lock);
    count = count_below(top_entries);
    pthread_mutex_unlock(&securityfs_lock);
    return count;
}

/* error is given as a positive number and 0 cancels a waiting refusal; a later call replaces an
   earlier one. */
void ukshim_securityfs_refuse(const char *name, int error)
{
    pthread_mutex_lock(&securityfs_lock);
    /* The last byte of the buffer is never written and stays zero, so the copy is terminated. A
       name longer than 255 bytes is cut and so cannot match. */
    strncpy(refused_name, name, sizeof(refused_name) - 1);
    refused_error = error;
    pthread_mutex_unlock(&securityfs_lock);
}
