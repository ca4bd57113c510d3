/* /proc/sys as a list of registered tables. Tests find a file by its path and call its handler
 * directly, as the read and write system calls on /proc/sys would. */
#include <pthread.h>
#include <string.h>

#include <linux/slab.h>
#include <linux/sysctl.h>

#include <ukshim/ukshim.h>

/* Keeps the registered sysctl tables in a linked list under one lock and resolves slash-separated
   paths through them. Registration rejects a table whose files clash with the list, then puts it
   at the front; lookup walks the headers from there and descends each table recursively. Callers
   look an entry up first and then pass it to the call helper, which runs the handler without the
   lock. Tables are kept by pointer, so they must outlive their registration. */
struct ctl_table_header {
    struct ctl_table_header *next;
    struct ctl_table *table;
};

static pthread_mutex_t sysctl_lock = PTHREAD_MUTEX_INITIALIZER;
static struct ctl_table_header *registered;

/* The entry at `path` below `table` (components separated by '/'), or NULL. */
static struct ctl_table *find_in(struct ctl_table *table, const char *path)
{
    const char *slash = strchr(path, '/');
    size_t length = slash ? (size_t)(slash - path) : strlen(path);
    struct ctl_table *entry;
    /* A table ends at an entry without a procname, and a NULL table has no entries. */
    for (entry = table; entry && entry->procname; ++entry) {
        /* The length test keeps the path component "net" from matching an entry called "network". */
        if (strlen(entry->procname) != length || strncmp(entry->procname, path, length) != 0)
            continue;
        if (!slash)
            return entry;
        /* A directory that lacks the rest of the path does not end the search, since a later
           sibling may carry the same name. */
        if (entry->child) {
            struct ctl_table *found = find_in(entry->child, slash + 1);
            if (found)
                return found;
        }
    }
    return NULL;
}

static struct ctl_table *find_locked(const char *path)
{
    struct ctl_table_header *header;
    for (header = registered; header; header = header->next) {
        struct ctl_table *found = find_in(header->table, path);
        if (found)
            return found;
    }
    return NULL;
}

/* True when a file of `table` (below the directory path `prefix`) is registered already. */
static int collides(struct ctl_table *table, char *prefix, size_t prefix_length)
{
    struct ctl_table *entry;
    for (entry = table; entry && entry->procname; ++entry) {
        size_t name_length = strlen(entry->procname);
        /* The 2 leaves room for a '/' and the terminator: after a prefix of 1000 bytes a name of
           22 fits, while one of 23 counts as a collision and fails the registration. */
        if (prefix_length + name_length + 2 > 1024)
            return 1;
        memcpy(prefix + prefix_length, entry->procname, name_length + 1);
        if (entry->child) {
            /* The slash replaces the terminator just copied; the recursive call writes its names,
               terminated again, behind it. */
            prefix[prefix_length + name_length] = '/';
            if (collides(entry->child, prefix, prefix_length + name_length + 1))
                return 1;
        } else if (find_locked(prefix)) {
            return 1;
        }
    }
    return 0;
}

static size_t count_files(struct ctl_table *table)
{
    size_t count = 0;
    struct ctl_table *entry;
    for (entry = table; entry && entry->procname; ++entry)
        count += entry->child ? count_files(entry->child) : 1;
    return count;
}

struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
    char path[1024];
    struct ctl_table_header *header = kmalloc(sizeof(*header), GFP_KERNEL);
    if (!header)
        return NULL;
    pthread_mutex_lock(&sysctl_lock);
    /* Check and insertion share one hold of the lock, otherwise two threads could both pass the
       check with the same file. */
    if (collides(table, path, 0)) {
        pthread_mutex_unlock(&sysctl_lock);
        kfree(header);
        return NULL;
    }
    header->table = table;
    header->next = registered;
    registered = header;
    pthread_mutex_unlock(&sysctl_lock);
    return header;
}

void unregister_sysctl_table(struct ctl_table_header *header)
{
    struct ctl_table_header **link;
    if (!header)
        return;
    pthread_mutex_lock(&sysctl_lock);
    /* `link` is the address of the pointer that leads to a header, so the first header is unlinked
       like a later one. */
    for (link = &registered; *link; link = &(*link)->next) {
        if (*link == header) {
            *link = header->next;
            break;
        }
    }
    pthread_mutex_unlock(&sysctl_lock);
    kfree(header);
}

struct ctl_table *ukshim_sysctl_find(const char *path)
{
    struct ctl_table *found;
    pthread_mutex_lock(&sysctl_lock);
    found = find_locked(path);
    pthread_mutex_unlock(&sysctl_lock);
    return found;
}

int ukshim_sysctl_mode(const char *path)
{
    struct ctl_table *found = ukshim_sysctl_find(path);
    return found ? found->mode : -1;
}

size_t ukshim_sysctl_file_count(void)
{
    size_t count = 0;
    struct ctl_table_header *header;
    pthread_mutex_lock(&sysctl_lock);
    for (header = registered; header; header = header->next)
        count += count_files(header->table);
    pthread_mutex_unlock(&sysctl_lock);
    return count;
}

int ukshim_sysctl_call(struct ctl_table *table, int write, void *buffer, size_t *length,
                       long long *position)
{
    /* The handler wants a loff_t pointer, hence the local copy; it is written back whatever the
       handler returns. */
    loff_t pos = *position;
    int result = table->proc_handler(table, write, buffer, length, &pos);
    *position = pos;
    return result;
}
