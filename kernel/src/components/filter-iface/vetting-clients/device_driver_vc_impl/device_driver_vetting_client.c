/* The vetting-client device: every open file is one client of the core's vetting server, and the
 * device copies packets between that client and the server without looking into them. */
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "ifaces/platform.h"
#include "components/filter-iface/vetting-clients/device_driver_vc_impl/device_driver_vetting_client.h"

/* The checks each operation starts with, in this order. */
#define DDVC_GUARD_CLIENT 0x1     /* the file has a client: -ENXIO */
#define DDVC_GUARD_TASK 0x2       /* the caller opened the file: -EBADFD */
#define DDVC_GUARD_REGISTERED 0x4 /* the client is registered: -EIO */

/* Carries packets between user space and the vetting server through a misc device. An open creates
   a server client and a per-file state with a receive buffer; an ioctl registers the client, after
   which reads fetch requests and writes deliver packets, while poll tells whether a request is
   waiting. GL_object is the one device, and its mServer doubles as the sign that the device is
   ready: open and ddvcGuard refuse with -ENODEV while it is NULL. A request is streamed over as
   many reads as the caller needs, and writes are refused until it has been read to its end. */
static DeviceDriverVettingClient GL_object;

/* Runs the checks named in the mask and hands out the client only when they pass. The task and
   registered checks follow the client pointer, so DDVC_GUARD_CLIENT has to be given along with
   them. */
static int ddvcGuard(struct file *file, int checks, VettingClient **client)
{
    VettingClient *c;
    if (!GL_object.mServer)
        return -ENODEV;
    c = file->private_data;
    if ((checks & DDVC_GUARD_CLIENT) && !c)
        return -ENXIO;
    /* current is the calling thread, so at most one thread passes and a sibling in the same
       process gets -EBADFD. This also keeps the receive buffer, which has no lock, to one user at
       a time. */
    if ((checks & DDVC_GUARD_TASK) && c->process != current)
        return -EBADFD;
    if ((checks & DDVC_GUARD_REGISTERED) && !c->registered)
        return -EIO;
    *client = c;
    return 0;
}

/* 0 for a reply that counts as success, else the error it carries. */
static int ddvcReplyError(const TirnProtocolHeader *reply)
{
    if (!reply)
        return 0;
    switch (reply->type) {
    case TIRN_PKT_OK:
    case TIRN_PKT_FILEDETAIL:
    case TIRN_PKT_FILESYSTEMDETAIL:
    case TIRN_PKT_EXTVETDETAILONLY:
    case TIRN_PKT_EXTFILEDETAIL:
    case TIRN_PKT_EXTFILESYSTEMDETAIL:
    case TIRN_PKT_STREAMDATA:
        return 0;
    default:
        /* A type not listed above is read as a FAIL packet, so a new success type needs its own
           case. */
        return ((const TirnPacket_FAIL *)reply)->errorCode;
    }
}

/* Largest first, halving down to the smallest the server accepts. */
static unsigned char *ddvcAllocateReceivePacket(unsigned int minimum, unsigned int maximum,
                                                unsigned int *size)
{
    unsigned char *packet;
    unsigned int tried = maximum;
    /* With the limits the wrong way round the maximum wins and is tried just once. */
    if (minimum > maximum) {
        *size = maximum;
        return tirn_large_alloc(maximum);
    }
    for (;;) {
        packet = tirn_large_alloc(tried);
        if (packet) {
            *size = tried;
            return packet;
        }
        /* With a minimum of 3000 and a maximum of 16000 the tries are 16000, 8000 and 4000; 2000
           would be too small, so the loop ends and 3000 itself is tried below. With 1000 and 8000
           the halving lands on 1000, which has then already failed, and the result is NULL. */
        if (tried / 2 < minimum)
            break;
        tried /= 2;
    }
    if (tried == minimum)
        return NULL;
    packet = tirn_large_alloc(minimum);
    *size = minimum;
    return packet;
}

/* Builds client, state and buffer in that order. A failure takes back what was made before it,
   because release is not called for a file whose open failed. */
static int ddvcOpen(struct inode *inode, struct file *file)
{
    IVettingServer *server = GL_object.mServer;
    VettingClient *client;
    DDVC_State *state;
    unsigned int size = 0;
    if (!server)
        return -ENODEV;
    client = server->initializeClient(server->object);
    if (!client)
        return -ENOMEM;
    file->private_data = client;
    state = tirn_zalloc(sizeof(*state));
    if (!state) {
        printk(KERN_ERR "tirn-vcdevice: Cannot allocate internal state!\n");
        file->private_data = NULL;
        server->destroyClient(server->object, client);
        return -ENOMEM;
    }
    state->packet = ddvcAllocateReceivePacket(server->queryMinStreamPacket(server->object),
                                              server->queryMaxStreamPacket(server->object), &size);
    if (!state->packet) {
        printk(KERN_ERR "tirn-vcdevice: Cannot allocate internal receive packet!\n");
        tirn_free(state);
        file->private_data = NULL;
        server->destroyClient(server->object, client);
        return -ENOMEM;
    }
    state->mininsize = server->queryMinPacketSize(server->object);
    /* The size really obtained, which may be below the server's maximum; it bounds writes and is
       what TIRN_VC_IOCTL_MAXPACKET reports. */
    state->maxinsize = size;
    atomic_set(&state->reading, 0);
    client->private = state;
    client->flags = file->f_flags;
    return 0;
}

static int ddvcRelease(struct inode *inode, struct file *file)
{
    IVettingServer *server;
    VettingClient *client;
    DDVC_State *state;
    int error = ddvcGuard(file, DDVC_GUARD_CLIENT, &client);
    if (error)
        return error;
    server = GL_object.mServer;
    /* Fetched while the client still exists. The state is freed only after destroyClient, so the
       server does not meet a client whose private data is gone. */
    state = client->private;
    file->private_data = NULL;
    server->destroyClient(server->object, client);
    if (state) {
        tirn_large_free(state->packet);
        tirn_free(state);
    }
    return 0;
}

/* reading tells two phases apart: at 0 a read obtains a new request from the server, at 1 it
   continues the one in hand. A request of 100 bytes read with a 64-byte buffer comes as 64 and
   then 36 bytes, and the second read sets reading back to 0. */
static ssize_t ddvcRead(struct file *file, char __user *buffer, size_t length, loff_t *position)
{
    IVettingServer *server;
    VettingClient *client;
    DDVC_State *state;
    size_t count;
    int error =
        ddvcGuard(file, DDVC_GUARD_CLIENT | DDVC_GUARD_TASK | DDVC_GUARD_REGISTERED, &client);
    if (error)
        return error;
    server = GL_object.mServer;
    state = client->private;
    if (!atomic_read(&state->reading)) {
        TirnProtocolHeader *packet;
        TirnProtocolHeader *reply;
        /* The server waits for a request only when the file is not non-blocking. */
        client->flags = file->f_flags;
        reply = server->obtainVettingDetails(server->object, client);
        if (!reply)
            return -EIO;
        error = ddvcReplyError(reply);
        if (error)
            return error;
        /* The bytes handed out come from the client's vettingDetails and are not copied into the
           state, so they have to stay in place until releaseVettingDetails. */
        packet = client->vettingDetails ? client->vettingDetails->packet : NULL;
        if (!packet)
            return -EIO;
        state->stream.buf = state->stream.ptr = (unsigned char *)packet;
        state->stream.total = state->stream.remain =
            packet->payloadLength + sizeof(TirnProtocolHeader);
        atomic_set(&state->reading, 1);
    }
    count = min_t(size_t, state->stream.remain, length);
    /* A fault leaves ptr and remain as they were, so the next read offers the same bytes again. */
    if (copy_to_user(buffer, state->stream.ptr, count))
        return -EFAULT;
    state->stream.ptr += count;
    state->stream.remain -= (unsigned int)count;
    if (state->stream.remain == 0) {
        atomic_set(&state->reading, 0);
        server->releaseVettingDetails(server->object, client);
    }
    return (ssize_t)count;
}

static ssize_t ddvcWrite(struct file *file, const char __user *buffer, size_t length,
                         loff_t *position)
{
    IVettingServer *server;
    VettingClient *client;
    DDVC_State *state;
    int error =
        ddvcGuard(file, DDVC_GUARD_CLIENT | DDVC_GUARD_TASK | DDVC_GUARD_REGISTERED, &client);
    if (error)
        return error;
    server = GL_object.mServer;
    state = client->private;
    if (atomic_read(&state->reading))
        return -EINPROGRESS;
    /* One write has to hold one whole packet, as pieces are not gathered. The upper bound is the
       size of the buffer filled below. */
    if (length > state->maxinsize || length < state->mininsize)
        return -EIO;
    if (copy_from_user(state->packet, buffer, length))
        return -EFAULT;
    error = ddvcReplyError(
        server->processPacket(server->object, client, (TirnProtocolHeader *)state->packet));
    return error ? error : (ssize_t)length;
}

static long ddvcIoctl(struct file *file, unsigned int command, unsigned long argument)
{
    IVettingServer *server;
    VettingClient *client;
    DDVC_State *state;
    TirnProtocolHeader *(*operation)(void *, VettingClient *, TirnProtocolHeader *);
    size_t size;
    /* Registration is not checked, since TIRN_VC_IOCTL_REGISTER itself comes through here. */
    int error = ddvcGuard(file, DDVC_GUARD_CLIENT | DDVC_GUARD_TASK, &client);
    if (error)
        return error;
    server = GL_object.mServer;
    state = client->private;
    switch (command) {
    case TIRN_VC_IOCTL_MAXPACKET:
        return state->maxinsize;
    case TIRN_VC_IOCTL_REGISTER:
        operation = server->registerClient;
        size = sizeof(TirnPacket_Register);
        break;
    case TIRN_VC_IOCTL_DEREGISTER:
        operation = server->deregisterClient;
        size = sizeof(TirnPacket_Deregister);
        break;
    case TIRN_VC_IOCTL_SETWAITTIMEOUT:
        operation = server->setWaitTimeout;
        size = sizeof(TirnPacket_SetWaitTimeout);
        break;
    default:
        return -ENOTTY;
    }
    /* A receive buffer smaller than an ioctl record cannot take it. */
    if (size > state->maxinsize)
        return -EIO;
    /* The length follows from the command alone; the caller has to supply the full record. */
    if (copy_from_user(state->packet, (const void __user *)argument, size))
        return -EFAULT;
    error = ddvcReplyError(operation(server->object, client, (TirnProtocolHeader *)state->packet));
    return error ? error : 0;
}

static unsigned int ddvcPoll(struct file *file, poll_table *wait)
{
    IVettingServer *server;
    VettingClient *client;
    VettingGroup *group;
    int error = ddvcGuard(file, DDVC_GUARD_CLIENT | DDVC_GUARD_REGISTERED, &client);
    if (error)
        return (unsigned int)error;
    server = GL_object.mServer;
    /* Any task may poll, so the owner may deregister in between: read the group once. */
    group = client->group;
    if (!group)
        return (unsigned int)-EIO;
    /* Joining the wait queue comes before the peek, so that a request queued in between still
       wakes the poller. */
    poll_wait(file, &group->clientWaitQueue, wait);
    return server->peekVettingQueue(server->object, client) ? (POLLIN | POLLRDNORM) : 0;
}

static const struct file_operations ddvcOperations = {
    .owner = THIS_MODULE,
    .read = ddvcRead,
    .write = ddvcWrite,
    .poll = ddvcPoll,
    .unlocked_ioctl = ddvcIoctl,
    .compat_ioctl = ddvcIoctl,
    .open = ddvcOpen,
    .release = ddvcRelease,
};

static const char *ddvcName(void *self) { return "DDVC"; }

static PODConfigurationElement *ddvcAll(void *self)
{
    return ((DeviceDriverVettingClient *)self)->mConfig;
}

static const char *ddvcGet(void *self, const char *element)
{
    DeviceDriverVettingClient *object = self;
    PODConfigurationElement *e;
    for (e = object->mConfig; e->name; ++e)
        if (strcmp(e->name, element) == 0)
            return e->value;
    return NULL;
}

/* The one element is the device number, which is not writable, so a set is dropped. */
static void ddvcSet(void *self, const char *element, const char *value) {}

/* mServer is set only once the device is registered, so NULL means there is nothing to deregister;
   clearing it at the end makes a second delete stop at the message. */
static void ddvcDelete(DeviceDriverVettingClient *self)
{
    if (!self->mServer) {
        printk(KERN_ERR "tirn-vcdevice: Trying to delete non-initialized object!\n");
        return;
    }
    if (misc_deregister(&self->mDevice))
        printk(KERN_ERR "tirn-vcdevice: Failed to unregister misc device in destructor!\n");
    self->mServer = NULL;
}

static void ddvcDeleteSlot(void *self) { ddvcDelete(self); }

DeviceDriverVettingClient *newDeviceDriverVettingClient(IVettingServer *server)
{
    DeviceDriverVettingClient *self = &GL_object;
    memset(self, 0, sizeof(*self));
    self->i_IConfigurable.name = ddvcName;
    self->i_IConfigurable.all = ddvcAll;
    self->i_IConfigurable.get = ddvcGet;
    self->i_IConfigurable.set = ddvcSet;
    self->i_IConfigurable.object = self;
    self->i_IConfigurable.delete = ddvcDeleteSlot;
    self->delete = ddvcDelete;
    strcpy(self->mConfigData.name, "device");
    strcpy(self->mConfigData.value, "000,000");
    self->mConfig[0].name = self->mConfigData.name;
    self->mConfig[0].value = self->mConfigData.value;
    self->mConfig[0].maxvalue_sz = sizeof(self->mConfigData.value);
    self->mConfig[0].writable = false;
    self->mConfig[0].world_readable = true;
    if (!server) {
        printk(KERN_ERR "tirn-vcdevice: Vetting server not specified!\n");
        return NULL;
    }
    self->mDevice.minor = MISC_DYNAMIC_MINOR;
    self->mDevice.name = "tirn-vc";
    self->mDevice.fops = &ddvcOperations;
    if (misc_register(&self->mDevice)) {
        printk(KERN_ERR "tirn-vcdevice: Failed to register misc device!\n");
        return NULL;
    }
    snprintf(self->mConfigData.value, sizeof(self->mConfigData.value), "%d,%d", MISC_MAJOR,
             self->mDevice.minor);
    /* Set last: the device can be opened as soon as misc_register returns, and an open before this
       line gets -ENODEV. */
    self->mServer = server;
    return self;
}
