#ifndef TIRN_IFACES_VETTING_SERVER_H
#define TIRN_IFACES_VETTING_SERVER_H

/* The interceptor core's vetting server, as the vetting-client device sees it. The core owns
 * every client, group and packet named here; the device only reads the members listed. */

#include <linux/types.h>
#include <linux/wait.h>

#include "tirn-vettingclient.h"

struct task_struct;

/* A group of clients that serve the same requests; poll sleeps on its queue. */
typedef struct VettingGroup {
    wait_queue_head_t clientWaitQueue;
} VettingGroup;

/* The request being delivered to a client: a header followed by payloadLength bytes. */
typedef struct VettingDetails {
    TirnProtocolHeader *packet;
} VettingDetails;

typedef struct VettingClient {
    struct task_struct *process; /* the task that opened the device file */
    int registered;              /* non-zero once registered */
    unsigned int flags;          /* the file's open flags, O_NONBLOCK among them */
    VettingGroup *group;         /* while registered */
    VettingDetails *vettingDetails;
    void *private; /* the device's own state */
} VettingClient;

/* Operations that answer with a packet hand back a reply that stays the server's: no reply, or
 * one of the success types, or a TirnPacket_FAIL with the error code. */
typedef struct IVettingServer {
    unsigned int (*queryMinPacketSize)(void *self);
    unsigned int (*queryMaxPacketSize)(void *self);
    unsigned int (*queryMinStreamPacket)(void *self);
    unsigned int (*queryMaxStreamPacket)(void *self);
    VettingClient *(*initializeClient)(void *self);
    void (*destroyClient)(void *self, VettingClient *client);
    TirnProtocolHeader *(*registerClient)(void *self, VettingClient *client,
                                          TirnProtocolHeader *packet);
    TirnProtocolHeader *(*deregisterClient)(void *self, VettingClient *client,
                                            TirnProtocolHeader *packet);
    TirnProtocolHeader *(*processPacket)(void *self, VettingClient *client,
                                         TirnProtocolHeader *packet);
    TirnProtocolHeader *(*setWaitTimeout)(void *self, VettingClient *client,
                                          TirnProtocolHeader *packet);
    bool (*peekVettingQueue)(void *self, VettingClient *client);
    TirnProtocolHeader *(*obtainVettingDetails)(void *self, VettingClient *client);
    void (*releaseVettingDetails)(void *self, VettingClient *client);
    TirnProtocolHeader *(*vettingResponse)(void *self, VettingClient *client,
                                           TirnProtocolHeader *packet);
    TirnProtocolHeader *(*streamLength)(void *self, VettingClient *client,
                                        TirnProtocolHeader *packet);
    TirnProtocolHeader *(*streamSeek)(void *self, VettingClient *client,
                                      TirnProtocolHeader *packet);
    TirnProtocolHeader *(*streamRead)(void *self, VettingClient *client,
                                      TirnProtocolHeader *packet);
    TirnProtocolHeader *(*streamWrite)(void *self, VettingClient *client,
                                       TirnProtocolHeader *packet);
    TirnProtocolHeader *(*streamReadAt)(void *self, VettingClient *client,
                                        TirnProtocolHeader *packet);
    TirnProtocolHeader *(*streamWriteAt)(void *self, VettingClient *client,
                                         TirnProtocolHeader *packet);
    TirnProtocolHeader *(*streamUnlinkFile)(void *self, VettingClient *client,
                                            TirnProtocolHeader *packet);
    TirnProtocolHeader *(*streamTruncate)(void *self, VettingClient *client,
                                          TirnProtocolHeader *packet);
    void *object;
    void (*delete)(void *self);
} IVettingServer;

#endif
