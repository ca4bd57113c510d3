/* The platform module: owns the configuration trees and the platform objects and hands them to
 * the interceptor core through TIRN_Portability. */
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

#include "app-ctrl/tirn_module_version.h"
#include "components/services/configurator_impl/configurator_impl.h"
#include "components/services/linux_filesystem_impl/linux_filesystem_factoryimpl.h"
#include "components/services/linux_filesystem_impl/linux_systemroot.h"
#include "components/services/linux_personality_impl/linux_personality_factoryimpl.h"
#include "components/services/linux_processandthread_impl/linux_processandthread_factoryimpl.h"
#include "ifaces/app_ctrl.h"

/* Read once, while the module loads. The S_IRUSR permission lets root read it in sysfs but not
   write it, so it can't suggest a change that would have no effect. */
static int noprocfs;
module_param(noprocfs, int, S_IRUSR);
MODULE_PARM_DESC(noprocfs, "Do not register procfs configurator");

/* Both objects belong to this module: init creates them, exit deletes them, and the getters below
   only lend them out. */
static IConfigurator *mConfig;
static ISystemRoot *mSystemRoot;

static IConfigurator *tirnLinuxConfigurator(void) { return mConfig; }
static ISystemRoot *tirnLinuxSystemRoot(void) { return mSystemRoot; }
/* Unlike the two getters above, the factory functions call a constructor each time and keep no
   pointer here, so this module's exit does not release what they return. */
static IFilesystemFactory *tirnLinuxFilesystemFactory(void)
{
    return newLinuxFilesystemFactoryImpl();
}
static IPersonalityFactory *tirnLinuxPersonalityFactory(void)
{
    return newLinuxPersonalityFactoryImpl();
}
static IThreadAndProcessFactory *tirnLinuxThreadAndProcessFactory(void)
{
    return newLinuxThreadAndProcessFactoryImpl();
}

/* Holds functions rather than object pointers, so it can be constant: the objects don't exist
   until init has run, and the getters read them at call time. */
static const IPortabilityApplicationControl GL_tirn_linux = {
    .configurator = tirnLinuxConfigurator,
    .systemRoot = tirnLinuxSystemRoot,
    .filesystemFactory = tirnLinuxFilesystemFactory,
    .personalityFactory = tirnLinuxPersonalityFactory,
    .threadandprocessFactory = tirnLinuxThreadAndProcessFactory,
};

/* The table lives in this module's static data, so the pointer is valid only while the module
   stays loaded. */
const IPortabilityApplicationControl *TIRN_Portability(void) { return &GL_tirn_linux; }
EXPORT_SYMBOL(TIRN_Portability);

static int __init tirn_linux_init(void)
{
    mConfig = newDualfsConfigurator(noprocfs != 0);
    if (!mConfig) {
        printk(KERN_ERR "tirn-linux: Failed to create configurator!\n");
        return -ENOMEM;
    }
    mSystemRoot = newLinuxSystemRoot();
    if (!mSystemRoot) {
        printk(KERN_ERR "tirn-linux: Failed to create system root!\n");
        /* The kernel does not call a module's exit function after its init fails, so the
           configurator must be released here. */
        mConfig->delete (mConfig->object);
        mConfig = NULL;
        return -ENOMEM;
    }
    return 0;
}

/* tirn_core, tirn_vcd and an attached tirn_ped hold on to TIRN_Portability, so they are all
 * unloaded before this runs. */
static void __exit tirn_linux_exit(void)
{
    /* Deletes in the reverse order of creation. No null checks are needed, because exit runs only
       after init has succeeded and set both pointers. */
    mSystemRoot->delete (mSystemRoot->object);
    mSystemRoot = NULL;
    mConfig->delete (mConfig->object);
    mConfig = NULL;
}

module_init(tirn_linux_init);
module_exit(tirn_linux_exit);

MODULE_VERSION(TIRN_MODULE_VERSION);
MODULE_LICENSE("GPL");
MODULE_AUTHOR("The vexo developers");
MODULE_DESCRIPTION("Interceptor platform module: configuration trees and platform objects");
