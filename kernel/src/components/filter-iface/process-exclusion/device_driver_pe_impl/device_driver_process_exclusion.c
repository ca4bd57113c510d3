/* The process-exclusion device: a process holding "tirn-pe" open is registered with the core's
 * process excluder and marks itself active or idle. The core may come and go: openers are
 * registered again, in their last state, whenever the device attaches. */
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/string.h>

#include "ifaces/platform.h"
#include "components/filter-iface/process-exclusion/device_driver_pe_impl/device_driver_process_exclusion.h"

/* Serves a misc device through which a process announces itself to the process excluder and
   switches between active and idle. A successful open adds a context to the list in GL_object,
   ioctls change that context's state, and release takes it away. Attach and detach connect the
   device to the core and cut it off; contexts outlive a detach, which is how the next attach can
   register their processes again. mSem guards the list and the attachment: ioctls hold it shared,
   while open, release, attach and detach hold it exclusively. The constructor has to run first,
   and an open succeeds only while attached. */
static DeviceDriverProcessExclusion GL_object;

static int ddpeOpen(struct inode *inode, struct file *file)
{
    DeviceDriverProcessExclusion *self = &GL_object;
    DDPEOpenContext *context = tirn_zalloc(sizeof(*context));
    if (!context)
        return -ENOMEM;
    down_write(&self->mSem);
    /* mProcExcl is set and cleared together with mAttached under mSem, so this tests for being
       attached; before the first attach an open ends in -ENODEV. */
    if (!self->mProcExcl) {
        up_write(&self->mSem);
        tirn_free(context);
        return -ENODEV;
    }
    /* The identity is stored here because a later attach registers this process again and may run
       in another task, where current would name the wrong one. tgid is the process, pid the single
       thread. */
    context->pid = current->tgid;
    context->tid = current->pid;
    context->files = current->files;
    context->modified = false;
    context->state = false;
    context->excluded = self->mProcExcl->registerProcess(self->mProcExcl->object, context->pid,
                                                         context->tid, context->files);
    if (!context->excluded) {
        up_write(&self->mSem);
        tirn_free(context);
        return -ENOMEM;
    }
    file->private_data = context;
    list_add_tail(&context->list, &self->mContextList);
    up_write(&self->mSem);
    return 0;
}

static int ddpeRelease(struct inode *inode, struct file *file)
{
    DeviceDriverProcessExclusion *self = &GL_object;
    DDPEOpenContext *context = file->private_data;
    down_write(&self->mSem);
    /* After a detach the registration is already gone and excluded is NULL, so only the context
       itself is left to drop. excluded is also NULL when registering again failed during an
       attach. */
    if (self->mAttached && context->excluded)
        self->mProcExcl->deregisterProcess(self->mProcExcl->object, context->excluded);
    list_del(&context->list);
    up_write(&self->mSem);
    file->private_data = NULL;
    tirn_free(context);
    return 0;
}

static long ddpeIoctl(struct file *file, unsigned int command, unsigned long argument)
{
    DeviceDriverProcessExclusion *self = &GL_object;
    DDPEOpenContext *context = file->private_data;
    long result = 0;
    down_read(&self->mSem);
    if (self->mAttached) {
        if (command == TIRN_PE_IOCTL_ACTIVE) {
            /* The handle that comes back replaces the stored one, and later calls, release
               included, use the new one. */
            context->excluded = self->mProcExcl->active(self->mProcExcl->object, context->excluded);
            context->state = true;
        } else if (command == TIRN_PE_IOCTL_IDLE) {
            context->excluded = self->mProcExcl->idle(self->mProcExcl->object, context->excluded);
            context->state = false;
        } else {
            result = -ENOTTY;
        }
    } else {
        /* Kept for the next attach. */
        context->modified = true;
        if (command == TIRN_PE_IOCTL_ACTIVE)
            context->state = true;
        else if (command == TIRN_PE_IOCTL_IDLE)
            context->state = false;
        else
            result = -ENOTTY;
    }
    up_read(&self->mSem);
    return result;
}

static const struct file_operations ddpeOperations = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = ddpeIoctl,
    .compat_ioctl = ddpeIoctl,
    .open = ddpeOpen,
    .release = ddpeRelease,
};

/* Takes both symbols, connects the excluder, replays the open contexts into it and then publishes
   the configuration, all under the write lock so that no open or ioctl meets a half-made
   attachment. Returns false when already attached or when a symbol or the excluder cannot be had,
   giving back any symbol it took. */
static bool ddpeAttach(DeviceDriverProcessExclusion *self)
{
    const ICoreApplicationControl *(*core)(void);
    const IPortabilityApplicationControl *(*portability)(void);
    IProcessExcluder *excluder;
    DDPEOpenContext *context;
    down_write(&self->mSem);
    if (self->mAttached) {
        up_write(&self->mSem);
        return false;
    }
    /* symbol_get finds a function only while its module is loaded and holds a reference on that
       module until the matching symbol_put. The reference is weak at link time, so this device can
       load without the core. */
    core = symbol_get(TIRN_Core);
    portability = symbol_get(TIRN_Portability);
    excluder = core ? core()->processExcluder() : NULL;
    if (!core || !portability || !excluder) {
        if (core)
            symbol_put(TIRN_Core);
        if (portability)
            symbol_put(TIRN_Portability);
        up_write(&self->mSem);
        return false;
    }
    self->mCore = core;
    self->mPortability = portability;
    self->mProcExcl = excluder;
    self->mAttached = true;
    list_for_each_entry(context, &self->mContextList, list)
    {
        context->excluded =
            excluder->registerProcess(excluder->object, context->pid, context->tid, context->files);
        /* The last state follows the registration: a context with state true, even one set while
           detached, goes through registerProcess and then active, and one with state false through
           idle. */
        if (context->excluded)
            context->excluded = context->state
                                    ? excluder->active(excluder->object, context->excluded)
                                    : excluder->idle(excluder->object, context->excluded);
        context->modified = false;
    }
    self->mConfigurator = portability()->configurator();
    /* A configurator that is absent or refuses does not undo the attachment; mConfigAttached keeps
       the outcome so that detach withdraws only what was published. */
    self->mConfigAttached =
        self->mConfigurator &&
        self->mConfigurator->attach(self->mConfigurator->object, ECG_FilterInterfaces,
                                    &self->i_IConfigurable) == 0;
    printk(KERN_INFO "tirn-pedevice: Attached\n");
    up_write(&self->mSem);
    return true;
}

static bool ddpeDetach(DeviceDriverProcessExclusion *self)
{
    DDPEOpenContext *context;
    down_write(&self->mSem);
    if (!self->mAttached) {
        up_write(&self->mSem);
        return false;
    }
    /* Contexts stay on the list with excluded cleared, since their files are still open: release
       then skips the excluder, and the next attach fills the handle in again. */
    list_for_each_entry(context, &self->mContextList, list)
    {
        if (context->excluded)
            self->mProcExcl->deregisterProcess(self->mProcExcl->object, context->excluded);
        context->excluded = NULL;
    }
    if (self->mConfigAttached)
        self->mConfigurator->detach(self->mConfigurator->object, &self->i_IConfigurable);
    self->mConfigAttached = false;
    self->mConfigurator = NULL;
    self->mProcExcl = NULL;
    self->mAttached = false;
    self->mCore = NULL;
    self->mPortability = NULL;
    /* Given back last: without these references the two modules may unload, so nothing of theirs
       may be called after this. */
    symbol_put(TIRN_Core);
    symbol_put(TIRN_Portability);
    printk(KERN_INFO "tirn-pedevice: Detached\n");
    up_write(&self->mSem);
    return true;
}

static const char *ddpeName(void *self) { return "DDPE"; }

static PODConfigurationElement *ddpeAll(void *self)
{
    return ((DeviceDriverProcessExclusion *)self)->mConfig;
}

static const char *ddpeGet(void *self, const char *element)
{
    DeviceDriverProcessExclusion *object = self;
    PODConfigurationElement *e;
    for (e = object->mConfig; e->name; ++e)
        if (strcmp(e->name, element) == 0)
            return e->value;
    return NULL;
}

/* Only the location is writable; the module keeps it for the core and does not act on it. */
static void ddpeSet(void *self, const char *element, const char *value)
{
    DeviceDriverProcessExclusion *object = self;
    if (strcmp(element, object->mLocationConfigData.name) == 0)
        snprintf(object->mLocationConfigData.value, sizeof(object->mLocationConfigData.value), "%s",
                 value);
}

/* Deregistering the device first stops new opens from adding contexts. detach takes mSem itself,
   so it has to run before the lock is taken here. */
static void ddpeDelete(DeviceDriverProcessExclusion *self)
{
    DDPEOpenContext *context;
    DDPEOpenContext *next;
    if (misc_deregister(&self->mDevice))
        printk(KERN_ERR "tirn-pedevice: Failed to unregister character device in destructor!\n");
    self->detach(self);
    down_write(&self->mSem);
    list_for_each_entry_safe(context, next, &self->mContextList, list)
    {
        list_del(&context->list);
        tirn_free(context);
    }
    up_write(&self->mSem);
}

static void ddpeDeleteSlot(void *self) { ddpeDelete(self); }

static void ddpeSetElement(PODConfigurationElement *element, const char *name, char *value,
                           int size, bool writable)
{
    element->name = name;
    element->value = value;
    element->maxvalue_sz = size;
    element->writable = writable;
    element->world_readable = true;
}

DeviceDriverProcessExclusion *newDeviceDriverProcessExclusion(void)
{
    DeviceDriverProcessExclusion *self = &GL_object;
    memset(self, 0, sizeof(*self));
    self->i_IConfigurable.name = ddpeName;
    self->i_IConfigurable.all = ddpeAll;
    self->i_IConfigurable.get = ddpeGet;
    self->i_IConfigurable.set = ddpeSet;
    self->i_IConfigurable.object = self;
    self->i_IConfigurable.delete = ddpeDeleteSlot;
    self->delete = ddpeDelete;
    self->attach = ddpeAttach;
    self->detach = ddpeDetach;
    strcpy(self->mDeviceConfigData.name, "device");
    strcpy(self->mDeviceConfigData.value, "000,000");
    strcpy(self->mLocationConfigData.name, "deviceName");
    strcpy(self->mLocationConfigData.value, "(empty)");
    ddpeSetElement(&self->mConfig[0], self->mDeviceConfigData.name, self->mDeviceConfigData.value,
                   sizeof(self->mDeviceConfigData.value), false);
    ddpeSetElement(&self->mConfig[1], self->mLocationConfigData.name,
                   self->mLocationConfigData.value, sizeof(self->mLocationConfigData.value), true);
    /* Ready before the device appears: an open may come as soon as it is registered. */
    init_rwsem(&self->mSem);
    INIT_LIST_HEAD(&self->mContextList);
    self->mDevice.minor = MISC_DYNAMIC_MINOR;
    self->mDevice.name = "tirn-pe";
    self->mDevice.fops = &ddpeOperations;
    if (misc_register(&self->mDevice)) {
        printk(KERN_ERR "tirn-pedevice: Failed to register misc device!\n");
        return NULL;
    }
    /* misc_register has put the assigned minor in place of MISC_DYNAMIC_MINOR, so the number is
       known only now; major 10 with minor 58 reads "10,58". */
    snprintf(self->mDeviceConfigData.value, sizeof(self->mDeviceConfigData.value), "%d,%d",
             MISC_MAJOR, self->mDevice.minor);
    return self;
}
