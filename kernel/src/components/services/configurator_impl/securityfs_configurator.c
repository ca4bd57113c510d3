/* Configurables under /sys/kernel/security/tirn: a directory per group shared by the
 * configurables attached under it, a directory per configurable, a file per element. */
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/security.h>

#include "ifaces/platform.h"
#include "components/services/configurator_impl/configurator_impl.h"

/* Builds a securityfs tree for attached configurables and routes file access to their get and set
   calls. Attach takes a use of the group, creating its directory if needed, then makes the item's
   directory and one file per element; the item is listed only once all of that exists. Each file
   carries its configurationElement as private data, which gives read and write the owner and the
   element name. Detach undoes the item first and gives up the group use last. mSemaphore guards
   the group list, the use counts and the item lists, while mRoot must be set by
   newSecurityfsConfigurator before anything is attached. */
typedef struct configurationElement {
    IConfigurable *owner;
    struct dentry *dentry;
    const char *name;
    int size;
} configurationElement;

typedef struct configurationItem {
    tirn_list_head list;
    IConfigurable *item;
    struct dentry *dentry;
    /* Length of the elements array, needed on detach to remove every file. */
    int count;
    /* One array for all files of the item; each file points into it, so it must not be moved or
       reallocated while they exist. */
    configurationElement *elements;
} configurationItem;

typedef struct configurationGroup {
    tirn_list_head list;
    /* One use per attached item, plus one for each attach still in progress. The group is removed
       when this reaches zero. */
    unsigned int usecnt;
    EConfigurationGroup id;
    struct dentry *dentry;
    tirn_list_head items;
} configurationGroup;

typedef struct SecurityfsConfigurator {
    IConfigurator i_IConfigurator;
    void (*delete)(struct SecurityfsConfigurator *self);
    tirn_mutex_t mSemaphore;
    struct dentry *mRoot;
    tirn_list_head mGroups;
} SecurityfsConfigurator;

static int securityfsAttach(void *self, EConfigurationGroup group, IConfigurable *item);
static void securityfsDetach(void *self, IConfigurable *item);
static void securityfsDelete(void *self);
static void deleteSecurityfsConfigurator(SecurityfsConfigurator *self);

static SecurityfsConfigurator GL_object = {
    .i_IConfigurator =
        {
            .attach = securityfsAttach,
            .detach = securityfsDetach,
            .object = &GL_object,
            .delete = securityfsDelete,
        },
    .delete = deleteSecurityfsConfigurator,
    .mSemaphore = __MUTEX_INITIALIZER(GL_object.mSemaphore),
    .mRoot = NULL,
    .mGroups = LIST_HEAD_INIT(GL_object.mGroups),
};

static int elementOpen(struct inode *inode, struct file *file)
{
    /* The pointer given to securityfs_create_file is kept in i_private; passing it on here is what
       lets read and write find their element. */
    file->private_data = inode->i_private;
    return 0;
}

static ssize_t elementRead(struct file *file, char __user *buffer, size_t count, loff_t *position)
{
    configurationElement *element = file->private_data;
    const char *text;

    if (!count)
        return 0;
    if (!element || !element->owner)
        return -EBADF;
    /* The text is fetched anew on each read call, and the position then selects the part to
       return. A value that changes between two partial reads can therefore give mixed text. */
    text = element->owner->get(element->owner->object, element->name);
    if (!text)
        return -ENOMEM;
    return tirn_config_read_text(text, buffer, count, position);
}

static ssize_t elementWrite(struct file *file, const char __user *buffer, size_t count,
                            loff_t *position)
{
    configurationElement *element = file->private_data;
    size_t taken;
    char *line;

    if (!count)
        return 0;
    /* A value has to arrive in a single write from position 0; a continuation is refused instead
       of being taken for a new value. */
    if (*position != 0)
        return -EINVAL;
    if (!element || !element->owner)
        return -EBADF;
    line = tirn_config_take_line(buffer, count, element->size, &taken);
    if (IS_ERR(line))
        return PTR_ERR(line);
    /* The line is freed right after set, so the owner must copy whatever it wants to keep. */
    element->owner->set(element->owner->object, element->name, line);
    tirn_free(line);
    *position = (loff_t)taken;
    /* The full count is reported even if fewer bytes were taken, so that a caller does not send
       the rest as a second write. */
    return (ssize_t)count;
}

static const struct file_operations elementOperations = {
    .open = elementOpen,
    .read = elementRead,
    .write = elementWrite,
};

/* Called with mSemaphore held. */
static configurationGroup *findGroup(SecurityfsConfigurator *this, EConfigurationGroup id)
{
    configurationGroup *group;
    list_for_each_entry(group, &this->mGroups, list)
    {
        if (group->id == id)
            return group;
    }
    return NULL;
}

/* A group with one more user, made when it is the first; NULL when it cannot be. */
static configurationGroup *acquireGroup(SecurityfsConfigurator *this, EConfigurationGroup id)
{
    configurationGroup *group;
    const char *name;

    /* The lock is held from the search to the insertion; otherwise two attaches for a new group
       could both try to create its directory. */
    mutex_lock(&this->mSemaphore);
    group = findGroup(this, id);
    if (group) {
        ++group->usecnt;
        mutex_unlock(&this->mSemaphore);
        return group;
    }
    /* An id without a name, lack of memory and a failed directory all end in NULL, which
       securityfsAttach reports as -ENOMEM. */
    name = tirn_config_group_name(id);
    group = name ? tirn_zalloc(sizeof(*group)) : NULL;
    if (!group) {
        mutex_unlock(&this->mSemaphore);
        return NULL;
    }
    group->dentry = securityfs_create_dir(name, this->mRoot);
    if (IS_ERR_OR_NULL(group->dentry)) {
        mutex_unlock(&this->mSemaphore);
        tirn_free(group);
        return NULL;
    }
    group->id = id;
    group->usecnt = 1;
    INIT_LIST_HEAD(&group->items);
    list_add(&group->list, &this->mGroups);
    mutex_unlock(&this->mSemaphore);
    return group;
}

/* Takes mSemaphore itself, so it must be called with the mutex released. */
static void releaseGroup(SecurityfsConfigurator *this, configurationGroup *group)
{
    mutex_lock(&this->mSemaphore);
    if (--group->usecnt == 0) {
        list_del(&group->list);
        securityfs_remove(group->dentry);
        tirn_free(group);
    }
    mutex_unlock(&this->mSemaphore);
}

/* Removes the first `made` element files, the element array and the directory. */
static void removeItemFiles(configurationItem *configured, int made)
{
    /* Files go before the directory that holds them. The configurationItem itself is left for the
       caller to free. */
    int i;
    for (i = 0; i < made; ++i)
        securityfs_remove(configured->elements[i].dentry);
    tirn_free(configured->elements);
    securityfs_remove(configured->dentry);
}

static int securityfsAttach(void *self, EConfigurationGroup id, IConfigurable *item)
{
    SecurityfsConfigurator *this = self;
    PODConfigurationElement *elements = item->all(item->object);
    configurationGroup *group;
    configurationItem *configured;
    int count = 0;
    int error;
    int i;

    while (elements && elements[count].name)
        ++count;
    if (!count)
        return -ENODATA;

    /* The use taken here keeps the group alive while the files are made without the lock; each
       failure below has to give it back. */
    group = acquireGroup(this, id);
    if (!group)
        return -ENOMEM;

    configured = tirn_zalloc(sizeof(*configured));
    if (!configured) {
        releaseGroup(this, group);
        return -ENOMEM;
    }
    configured->item = item;
    configured->dentry = securityfs_create_dir(item->name(item->object), group->dentry);
    if (IS_ERR_OR_NULL(configured->dentry)) {
        /* A NULL dentry holds no error code, so it is turned into -ENOMEM. */
        error = configured->dentry ? (int)PTR_ERR(configured->dentry) : -ENOMEM;
        tirn_free(configured);
        releaseGroup(this, group);
        return error;
    }
    configured->elements = tirn_zalloc(sizeof(*configured->elements) * count);
    if (!configured->elements) {
        removeItemFiles(configured, 0);
        tirn_free(configured);
        releaseGroup(this, group);
        return -ENOMEM;
    }
    configured->count = count;
    for (i = 0; i < count; ++i) {
        configurationElement *element = &configured->elements[i];
        element->owner = item;
        element->name = elements[i].name;
        element->size = elements[i].maxvalue_sz;
        element->dentry =
            securityfs_create_file(elements[i].name, tirn_config_element_mode(&elements[i]),
                                   configured->dentry, element, &elementOperations);
        if (IS_ERR_OR_NULL(element->dentry)) {
            /* Only files before i exist. If the third of five fails, i is 2 and files 0 and 1 are
               removed. */
            removeItemFiles(configured, i);
            tirn_free(configured);
            releaseGroup(this, group);
            return -ENOMEM;
        }
    }

    /* Listed last, so detach cannot find a half-built item and the failure paths above have
       nothing to unlink. */
    mutex_lock(&this->mSemaphore);
    list_add(&configured->list, &group->items);
    mutex_unlock(&this->mSemaphore);
    return 0;
}

static void securityfsDetach(void *self, IConfigurable *item)
{
    SecurityfsConfigurator *this = self;
    configurationGroup *group;
    configurationGroup *found_group = NULL;
    configurationItem *configured;
    configurationItem *found = NULL;

    mutex_lock(&this->mSemaphore);
    /* The search does not stop at a match, so the last one wins. As new entries go to the front,
       an item attached twice to one group loses its oldest attachment first. */
    list_for_each_entry(group, &this->mGroups, list)
    {
        list_for_each_entry(configured, &group->items, list)
        {
            if (configured->item == item) {
                found = configured;
                found_group = group;
            }
        }
    }
    if (!found) {
        mutex_unlock(&this->mSemaphore);
        printk(KERN_ERR "tirn-securityfs: Incorrect configuration usage!\n");
        return;
    }
    removeItemFiles(found, found->count);
    list_del(&found->list);
    tirn_free(found);
    mutex_unlock(&this->mSemaphore);
    /* Called after unlocking because releaseGroup locks again. The group cannot vanish in between,
       since the detached item's use is still counted. */
    releaseGroup(this, found_group);
}

static void deleteSecurityfsConfigurator(SecurityfsConfigurator *self)
{
    /* Only the root directory goes here. Items and groups are taken down by detach, which must
       have run for each attach before this. */
    securityfs_remove(self->mRoot);
    self->mRoot = NULL;
}

static void securityfsDelete(void *self) { deleteSecurityfsConfigurator(self); }

IConfigurator *newSecurityfsConfigurator(void)
{
    /* A NULL parent places the directory at the top of securityfs. While an earlier one still
       exists the creation fails, so a second call returns NULL and leaves mRoot as it was. */
    struct dentry *root = securityfs_create_dir("tirn", NULL);
    if (IS_ERR_OR_NULL(root))
        return NULL;
    GL_object.mRoot = root;
    return &GL_object.i_IConfigurator;
}
