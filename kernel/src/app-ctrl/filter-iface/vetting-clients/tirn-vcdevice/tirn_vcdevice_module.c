/* The vetting-client device module: "tirn-vc" over the interceptor core's vetting server,
 * published in the configuration trees under "fi". */
#include <linux/errno.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/module.h>

#include "app-ctrl/tirn_module_version.h"
#include "components/filter-iface/vetting-clients/device_driver_vc_impl/device_driver_vetting_client.h"
#include "ifaces/app_ctrl.h"

/* Module load makes the vetting-client device over the core's vetting server and then attaches it
   to the configurator; unload undoes both in reverse. mClient carries the device from one to the
   other and is NULL again after a failed load. */
static DeviceDriverVettingClient *mClient;

static int __init tirn_vcdevice_init(void)
{
    IConfigurator *configurator;
    int error;
    mClient = newDeviceDriverVettingClient(TIRN_Core()->vettingServer());
    if (!mClient) {
        printk(KERN_ERR "tirn-vcdevice: Failed to create client!\n");
        return -ENOMEM;
    }
    configurator = TIRN_Portability()->configurator();
    /* attach gets a pointer into the device itself, so the device has to exist before this call
       and outlast the attachment. */
    error =
        configurator->attach(configurator->object, ECG_FilterInterfaces, &mClient->i_IConfigurable);
    if (error) {
        printk(KERN_ERR "tirn-vcdevice: Failed to attach configuration!\n");
        mClient->delete (mClient);
        mClient = NULL;
        return error;
    }
    return 0;
}

static void __exit tirn_vcdevice_exit(void)
{
    IConfigurator *configurator = TIRN_Portability()->configurator();
    /* Detach comes first: the attached interface lies inside *mClient, which delete tears down. */
    configurator->detach(configurator->object, &mClient->i_IConfigurable);
    mClient->delete (mClient);
    mClient = NULL;
}

module_init(tirn_vcdevice_init);
module_exit(tirn_vcdevice_exit);

MODULE_VERSION(TIRN_MODULE_VERSION);
MODULE_LICENSE("GPL");
MODULE_AUTHOR("The vexo developers");
MODULE_DESCRIPTION("Interceptor vetting-client device");
MODULE_SOFTDEP("pre: tirn_core tirn_linux");
