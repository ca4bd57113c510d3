/* The process-exclusion device module: "tirn-pe", bound to the interceptor core whenever both are
 * loaded, in whichever order. */
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/module.h>

#include "app-ctrl/tirn_module_version.h"
#include "components/filter-iface/process-exclusion/device_driver_pe_impl/device_driver_process_exclusion.h"

static DeviceDriverProcessExclusion *mDevice;

/* Called by the core once it is up; 1 when this call bound the device. */
int tirn_pedevice_attach(void) { return mDevice && mDevice->attach(mDevice) ? 1 : 0; }
EXPORT_SYMBOL(tirn_pedevice_attach);

/* Called by the core before it goes; 1 when this call unbound the device. */
int tirn_pedevice_detach(void) { return mDevice && mDevice->detach(mDevice) ? 1 : 0; }
EXPORT_SYMBOL(tirn_pedevice_detach);

static int __init tirn_pedevice_init(void)
{
    mDevice = newDeviceDriverProcessExclusion();
    if (!mDevice) {
        printk(KERN_ERR "tirn-pedevice: Failed to create process excluder!\n");
        return -ENOMEM;
    }
    /* Without the core yet, the device waits for tirn_pedevice_attach. */
    mDevice->attach(mDevice);
    return 0;
}

static void __exit tirn_pedevice_exit(void)
{
    mDevice->delete (mDevice);
    mDevice = NULL;
}

module_init(tirn_pedevice_init);
module_exit(tirn_pedevice_exit);

MODULE_VERSION(TIRN_MODULE_VERSION);
MODULE_LICENSE("GPL");
MODULE_AUTHOR("The vexo developers");
MODULE_DESCRIPTION("Interceptor process-exclusion device");
