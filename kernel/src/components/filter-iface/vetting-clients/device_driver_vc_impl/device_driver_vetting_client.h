#ifndef TIRN_DEVICE_DRIVER_VETTING_CLIENT_H
#define TIRN_DEVICE_DRIVER_VETTING_CLIENT_H

#include <linux/atomic.h>
#include <linux/miscdevice.h>

#include "ifaces/configurator.h"
#include "ifaces/vetting_server.h"

/* The packet being handed to the reader, possibly over several reads. */
typedef struct DDVC_Stream {
    unsigned char *buf;
    unsigned char *ptr;
    unsigned int total;
    unsigned int remain;
} DDVC_Stream;

/* Per open file, in the client's `private`. */
typedef struct DDVC_State {
    atomic_t reading;
    DDVC_Stream stream;
    unsigned int mininsize;
    unsigned int maxinsize;
    unsigned char *packet; /* maxinsize bytes for writes and ioctl packets */
} DDVC_State;

typedef struct DDVettingClientConfigData {
    char name[16];
    char value[16];
} DDVettingClientConfigData;

typedef struct DeviceDriverVettingClient {
    IConfigurable i_IConfigurable;
    void (*delete)(struct DeviceDriverVettingClient *self);
    IVettingServer *mServer;
    struct miscdevice mDevice;
    PODConfigurationElement mConfig[2];
    DDVettingClientConfigData mConfigData;
} DeviceDriverVettingClient;

/* The module's one device over the core's vetting server; NULL when it cannot be made. */
DeviceDriverVettingClient *newDeviceDriverVettingClient(IVettingServer *server);

#endif
