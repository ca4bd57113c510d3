/* The configurator the platform module hands out: every configurable in both trees, or in
 * securityfs alone when the sysctl tree is switched off. */
#include <linux/kernel.h>

#include "ifaces/platform.h"
#include "components/services/configurator_impl/configurator_impl.h"

/* Forwards attach and detach to a procfs and a securityfs configurator, and undoes the first when
   the second refuses. A NULL mProcFS means the procfs tree is off and is skipped; mSecurityFS is
   set whenever the constructor has succeeded, so attach and detach call it without a check.
   GL_object is the only instance, and its interface may be used only between a successful
   construction and delete. */
typedef struct DualfsConfigurator {
    IConfigurator i_IConfigurator;
    void (*delete)(struct DualfsConfigurator *self);
    IConfigurator *mProcFS;
    IConfigurator *mSecurityFS;
} DualfsConfigurator;

static int dualfsAttach(void *self, EConfigurationGroup group, IConfigurable *item);
static void dualfsDetach(void *self, IConfigurable *item);
static void dualfsDelete(void *self);
static void deleteDualfsConfigurator(DualfsConfigurator *self);

static DualfsConfigurator GL_object = {
    .i_IConfigurator =
        {
            .attach = dualfsAttach,
            .detach = dualfsDetach,
            .object = &GL_object,
            .delete = dualfsDelete,
        },
    .delete = deleteDualfsConfigurator,
    .mProcFS = NULL,
    .mSecurityFS = NULL,
};

static int dualfsAttach(void *self, EConfigurationGroup group, IConfigurable *item)
{
    DualfsConfigurator *this = self;
    int result;

    if (this->mProcFS) {
        result = this->mProcFS->attach(this->mProcFS->object, group, item);
        if (result)
            return result;
    }
    result = this->mSecurityFS->attach(this->mSecurityFS->object, group, item);
    /* The item is taken out of procfs again, so a caller that gets an error has nothing to detach. */
    if (result && this->mProcFS)
        this->mProcFS->detach(this->mProcFS->object, item);
    return result;
}

static void dualfsDetach(void *self, IConfigurable *item)
{
    DualfsConfigurator *this = self;

    if (this->mProcFS)
        this->mProcFS->detach(this->mProcFS->object, item);
    this->mSecurityFS->detach(this->mSecurityFS->object, item);
}

/* Each pointer is cleared after its delete, so a second call finds nothing left to do. */
static void deleteDualfsConfigurator(DualfsConfigurator *self)
{
    if (self->mProcFS)
        self->mProcFS->delete (self->mProcFS->object);
    self->mProcFS = NULL;
    if (self->mSecurityFS)
        self->mSecurityFS->delete (self->mSecurityFS->object);
    self->mSecurityFS = NULL;
}

static void dualfsDelete(void *self) { deleteDualfsConfigurator(self); }

IConfigurator *newDualfsConfigurator(bool noprocfs)
{
    GL_object.mProcFS = NULL;
    if (!noprocfs) {
        GL_object.mProcFS = newProcfsConfigurator();
        if (!GL_object.mProcFS) {
            printk(KERN_INFO "tirn-dualfs: Failed to create procfs configurator!\n");
            return NULL;
        }
    }
    GL_object.mSecurityFS = newSecurityfsConfigurator();
    if (!GL_object.mSecurityFS) {
        /* Securityfs is required even when procfs works, so the procfs configurator made above is
           given back before NULL is returned. */
        if (GL_object.mProcFS)
            GL_object.mProcFS->delete (GL_object.mProcFS->object);
        GL_object.mProcFS = NULL;
        printk(KERN_INFO "tirn-dualfs: Failed to create securityfs configurator!\n");
        return NULL;
    }
    return &GL_object.i_IConfigurator;
}
