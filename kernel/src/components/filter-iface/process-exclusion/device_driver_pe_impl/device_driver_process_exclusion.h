#ifndef TIRN_DEVICE_DRIVER_PROCESS_EXCLUSION_H
#define TIRN_DEVICE_DRIVER_PROCESS_EXCLUSION_H

#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/rwsem.h>
#include <linux/types.h>

#include "ifaces/app_ctrl.h"
#include "ifaces/configurator.h"
#include "ifaces/process_excluder.h"

/* One per open file, its private data. */
typedef struct DDPEOpenContext {
    struct list_head list;
    pid_t pid;
    pid_t tid;
    struct files_struct *files;
    bool modified; /* `state` changed while not attached */
    bool state;    /* true after "active" */
    ProcessExcluded *excluded;
} DDPEOpenContext;

typedef struct DDPEConfigData {
    char name[16];
    char value[16];
} DDPEConfigData;

typedef struct DDPELocationConfigData {
    char name[16];
    char value[128];
} DDPELocationConfigData;

typedef struct DeviceDriverProcessExclusion {
    IConfigurable i_IConfigurable;
    void (*delete)(struct DeviceDriverProcessExclusion *self);
    bool (*attach)(struct DeviceDriverProcessExclusion *self);
    bool (*detach)(struct DeviceDriverProcessExclusion *self);
    struct rw_semaphore mSem;
    IProcessExcluder *mProcExcl;
    struct list_head mContextList;
    IConfigurator *mConfigurator;
    bool mAttached;
    PODConfigurationElement mConfig[3];
    DDPEConfigData mDeviceConfigData;
    DDPELocationConfigData mLocationConfigData;
    struct miscdevice mDevice;
    /* The two symbols held while attached. */
    const ICoreApplicationControl *(*mCore)(void);
    const IPortabilityApplicationControl *(*mPortability)(void);
    bool mConfigAttached;
} DeviceDriverProcessExclusion;

/* The module's one device, detached; NULL when it cannot be made. */
DeviceDriverProcessExclusion *newDeviceDriverProcessExclusion(void);

#endif
