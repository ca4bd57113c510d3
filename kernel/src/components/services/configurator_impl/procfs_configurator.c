/* Configurables under /proc/sys/tirn: one registered sysctl table per configurable. */
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/sysctl.h>

#include "ifaces/platform.h"
#include "components/services/configurator_impl/configurator_impl.h"

/* Publishes the elements of each attached IConfigurable as sysctl entries and keeps a record of
   every registration so that it can be undone. Attach builds one table from the item's element
   list, registers it and links a ConfiguredItem into mConfig; detach and deletion take such
   records down through one helper. Reads and writes of an entry arrive in procfsHandler, which
   calls the item's get or set with the element's name. mSemaphore guards the list and
   mInitialized, and newProcfsConfigurator hands out the one static object until it is deleted. */
typedef struct ConfiguredItem {
    tirn_list_head list;
    IConfigurable *item;
    struct ctl_table *config;
    struct ctl_table_header *exposedConfig;
} ConfiguredItem;

typedef struct ProcfsConfigurator {
    IConfigurator i_IConfigurator;
    void (*delete)(struct ProcfsConfigurator *self);
    bool mInitialized;
    tirn_mutex_t mSemaphore;
    tirn_list_head mConfig;
    int mElementId;
} ProcfsConfigurator;

/* Directory levels of a table: "tirn", the group, the configurable, each followed by the zero
 * entry that ends its level; the elements and their end follow. */
#define TABLE_ROOT 0
#define TABLE_GROUP 2
#define TABLE_ITEM 4
#define TABLE_ELEMENTS 6
/* With two elements the table uses 0, 2 and 4 for the directories, 6 and 7 for the elements and 8
   for the last end entry: 9 entries, which is the count plus 7. */
#define TABLE_EXTRA_ENTRIES 7

static int procfsAttach(void *self, EConfigurationGroup group, IConfigurable *item);
static void procfsDetach(void *self, IConfigurable *item);
static void procfsDelete(void *self);
static void deleteProcfsConfigurator(ProcfsConfigurator *self);

static ProcfsConfigurator GL_object = {
    .i_IConfigurator =
        {
            .attach = procfsAttach,
            .detach = procfsDetach,
            .object = &GL_object,
            .delete = procfsDelete,
        },
    .delete = deleteProcfsConfigurator,
    .mInitialized = false,
    .mSemaphore = __MUTEX_INITIALIZER(GL_object.mSemaphore),
    .mConfig = LIST_HEAD_INIT(GL_object.mConfig),
    .mElementId = 1,
};

/* Takes no mSemaphore: detach holds it while unregister_sysctl_table waits for running handlers,
   so locking here could deadlock. The data pointer is only tested for presence; the text goes
   through the item stored in extra1. */
static int procfsHandler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                         loff_t *ppos)
{
    IConfigurable *item = table->extra1;
    const char *text;
    ssize_t done;
    size_t taken;
    char *line;

    if (!table->data || table->maxlen <= 0 || !*lenp) {
        *lenp = 0;
        return 0;
    }
    if (!write) {
        text = item->get(item->object, table->procname);
        if (!text)
            return -ENOMEM;
        done = tirn_config_read_text(text, buffer, *lenp, ppos);
        if (done < 0)
            return (int)done;
        *lenp = (size_t)done;
        return 0;
    }
    line = tirn_config_take_line(buffer, *lenp, table->maxlen, &taken);
    if (IS_ERR(line))
        return (int)PTR_ERR(line);
    *ppos += *lenp;
    /* The line is freed as soon as set returns, so a configurable that keeps the text must copy
       it. */
    item->set(item->object, table->procname, line);
    tirn_free(line);
    return 0;
}

static int procfsAttach(void *self, EConfigurationGroup group, IConfigurable *item)
{
    ProcfsConfigurator *this = self;
    PODConfigurationElement *elements = item->all(item->object);
    struct ctl_table *table;
    ConfiguredItem *configured;
    const char *groupName;
    int count = 0;
    int i;

    /* The element array ends at the first entry without a name. A NULL array counts as empty and
       gives -ENODATA. */
    while (elements && elements[count].name)
        ++count;
    if (!count)
        return -ENODATA;

    /* The end entry of each level is not written below, so the table depends on zeroed memory. */
    table = tirn_zalloc(sizeof(*table) * (count + TABLE_EXTRA_ENTRIES));
    if (!table)
        return -ENOMEM;
    groupName = tirn_config_group_name(group);
    if (!groupName) {
        tirn_free(table);
        return -EINVAL;
    }
    table[TABLE_ROOT].procname = "tirn";
    table[TABLE_ROOT].mode = 0555;
    table[TABLE_ROOT].child = &table[TABLE_GROUP];
    table[TABLE_GROUP].procname = groupName;
    table[TABLE_GROUP].mode = 0555;
    table[TABLE_GROUP].child = &table[TABLE_ITEM];
    table[TABLE_ITEM].procname = item->name(item->object);
    table[TABLE_ITEM].mode = 0555;
    table[TABLE_ITEM].child = &table[TABLE_ELEMENTS];
    for (i = 0; i < count; ++i) {
        struct ctl_table *entry = &table[TABLE_ELEMENTS + i];
        /* Only the pointer is stored, so the item's names must stay valid until the table is
           unregistered. */
        entry->procname = elements[i].name;
        entry->data = elements[i].value;
        entry->maxlen = elements[i].maxvalue_sz;
        entry->mode = tirn_config_element_mode(&elements[i]);
        entry->proc_handler = procfsHandler;
        entry->extra1 = item;
    }

    configured = tirn_zalloc(sizeof(*configured));
    if (!configured) {
        tirn_free(table);
        return -ENOMEM;
    }
    configured->item = item;
    configured->config = table;

    /* Registration and listing happen under one lock, so a detach sees either no record or a
       complete one with its header. */
    mutex_lock(&this->mSemaphore);
    configured->exposedConfig = register_sysctl_table(table);
    if (!configured->exposedConfig) {
        mutex_unlock(&this->mSemaphore);
        tirn_free(configured);
        tirn_free(table);
        return -EADV;
    }
    list_add_tail(&configured->list, &this->mConfig);
    mutex_unlock(&this->mSemaphore);
    return 0;
}

static void releaseConfiguredItem(ConfiguredItem *configured)
{
    /* The table and record are freed last: sysctl uses the table in place until
       unregister_sysctl_table returns. The caller holds mSemaphore. */
    list_del(&configured->list);
    unregister_sysctl_table(configured->exposedConfig);
    tirn_free(configured->config);
    tirn_free(configured);
}

static void procfsDetach(void *self, IConfigurable *item)
{
    ProcfsConfigurator *this = self;
    ConfiguredItem *configured;

    mutex_lock(&this->mSemaphore);
    list_for_each_entry(configured, &this->mConfig, list)
    {
        if (configured->item == item) {
            /* The record is gone after this call, so the loop must stop here; another step would
               read its freed link. An item that was not attached is silently ignored. */
            releaseConfiguredItem(configured);
            break;
        }
    }
    mutex_unlock(&this->mSemaphore);
}

static void deleteProcfsConfigurator(ProcfsConfigurator *self)
{
    ConfiguredItem *configured;
    ConfiguredItem *next;

    mutex_lock(&self->mSemaphore);
    if (!self->mInitialized) {
        mutex_unlock(&self->mSemaphore);
        printk(KERN_ERR "tirn-procfs: Tried to delete before initializing!\n");
        return;
    }
    /* Items still attached are released here. The safe form of the loop reads the next link before
       the current record is freed. */
    list_for_each_entry_safe(configured, next, &self->mConfig, list)
        releaseConfiguredItem(configured);
    /* The singleton can be made again, as after a reload of the module. */
    self->mInitialized = false;
    mutex_unlock(&self->mSemaphore);
}

static void procfsDelete(void *self) { deleteProcfsConfigurator(self); }

IConfigurator *newProcfsConfigurator(void)
{
    /* Test and set share one lock, so of two simultaneous callers one gets the object and the
       other NULL. */
    mutex_lock(&GL_object.mSemaphore);
    if (GL_object.mInitialized) {
        mutex_unlock(&GL_object.mSemaphore);
        printk(KERN_ERR "tirn-procfs: Duplicate initialization attempted!\n");
        return NULL;
    }
    GL_object.mInitialized = true;
    mutex_unlock(&GL_object.mSemaphore);
    return &GL_object.i_IConfigurator;
}
