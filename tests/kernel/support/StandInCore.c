/* The stand-in interceptor core. One lock guards all of it; clients wait for requests on their
 * group's queue outside the lock. */
#undef KBUILD_MODNAME
/* Provides the vetting server and process excluder that TIRN_Core hands out while the module is
   loaded, and the functions with which tests feed and inspect them. A queued request moves from
   its group's queue to a client's `delivering` when it is obtained, and to `deciding` when its
   details are released. From then on, stream packets given to processPacket work on that request's
   file, and their data comes back through `pendingReply`, which is delivered ahead of queued
   requests. Verdicts are kept in a list that tests can wait on, or go to a callback if one is set. */
#define KBUILD_MODNAME "tirn_core"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/export.h>
#include <linux/init.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/wait.h>

#include "ifaces/app_ctrl.h"

#include "kernel/support/StandInCore.h"

/* Owns its packet and file name, both copies. `file` may be NULL, and stream operations on such a
   request fail with -EBADF. */
struct CoreRequest {
  struct CoreRequest *next;
  uint32_t group;
  unsigned char *packet;
  char *file;
};

struct CoreClient {
  VettingClient client; /* first: the server's clients are these */
  VettingDetails details;
  struct CoreClient *next;
  struct CoreRequest *delivering;
  struct CoreRequest *deciding; /* delivered, verdict not yet given: its file is the stream */
  unsigned char *pendingReply;  /* a stream-data answer the next read delivers */
  /* Open on the file of `deciding`, or -1 while no stream operation has needed it. */
  int fd;
  /* Replies are built in the client itself, so nobody frees them, and one stands until the next of
     its kind for the same client. */
  TirnPacket_FAIL fail;
  TirnProtocolHeader ok;
};

struct CoreExcluded {
  struct CoreExcluded *next;
  pid_t pid;
  pid_t tid;
  int active;
};

static pthread_mutex_t coreLock = PTHREAD_MUTEX_INITIALIZER;
static VettingGroup groups[StandInCoreGroups];
static struct CoreRequest *queues[StandInCoreGroups];
static struct CoreClient *clients;
static struct CoreExcluded *excluded;
static StandInVerdict *verdicts;
static size_t verdictCount;
static uint32_t *processedTypes;
static size_t processedCount;
static size_t processRegistrations;
/* standInCoreReset writes the same three values; change both places together. */
static unsigned int minPacket = 12, minStream = 4096, maxStream = 65536;
static uint32_t lastTimeout;
static int shutDown;
static int refuseRegistrations;
static int refuseProcesses;
static int loaded;
static DECLARE_WAIT_QUEUE_HEAD(verdictQueue);
static void (*verdictCallback)(const StandInVerdict *verdict, void *context);
static void *verdictContext;

/* Memory comes zeroed, and the records rely on it: links start as NULL and an excluded process
   starts idle. */
static void *mustAlloc(size_t size) {
  void *p = calloc(1, size);
  if (!p) abort();
  return p;
}

static void freeRequest(struct CoreRequest *request) {
  if (!request) return;
  free(request->packet);
  free(request->file);
  free(request);
}

static TirnProtocolHeader *failWith(struct CoreClient *c, int error) {
  c->fail.header.type = TIRN_PKT_FAIL;
  c->fail.header.version = TIRN_PROTOCOL_VERSION;
  /* The payload length leaves the header out, here and in the other packets. */
  c->fail.header.payloadLength = sizeof(c->fail) - sizeof(c->fail.header);
  c->fail.errorCode = error;
  return &c->fail.header;
}

static TirnProtocolHeader *ok(struct CoreClient *c) {
  c->ok.type = TIRN_PKT_OK;
  c->ok.version = TIRN_PROTOCOL_VERSION;
  c->ok.payloadLength = 0;
  return &c->ok;
}

static unsigned int queryMinPacketSize(void *self) { return minPacket; }
static unsigned int queryMaxPacketSize(void *self) { return 65536; }
static unsigned int queryMinStreamPacket(void *self) { return minStream; }
static unsigned int queryMaxStreamPacket(void *self) { return maxStream; }

static VettingClient *initializeClient(void *self) {
  struct CoreClient *c = mustAlloc(sizeof(*c));
  c->client.process = current;
  c->client.vettingDetails = &c->details;
  /* Zeroed memory would leave 0 here, which is a valid descriptor and would be closed with the
     client. */
  c->fd = -1;
  pthread_mutex_lock(&coreLock);
  c->next = clients;
  clients = c;
  pthread_mutex_unlock(&coreLock);
  return &c->client;
}

static void destroyClient(void *self, VettingClient *client) {
  struct CoreClient *c = (struct CoreClient *)client;
  struct CoreClient **at;
  pthread_mutex_lock(&coreLock);
  /* `at` points at the link that leads to the client, so the head of the list needs no case of its
     own. Once unlinked, the client is out of reach of the counting functions and is freed without
     the lock. */
  for (at = &clients; *at; at = &(*at)->next)
    if (*at == c) {
      *at = c->next;
      break;
    }
  pthread_mutex_unlock(&coreLock);
  freeRequest(c->delivering);
  freeRequest(c->deciding);
  free(c->pendingReply);
  if (c->fd >= 0) close(c->fd);
  free(c);
}

static TirnProtocolHeader *registerClient(void *self, VettingClient *client, TirnProtocolHeader *packet) {
  struct CoreClient *c = (struct CoreClient *)client;
  uint32_t group = ((TirnPacket_Register *)packet)->group;
  TirnProtocolHeader *reply;
  pthread_mutex_lock(&coreLock);
  /* Refusal is tested first and uses up one count whatever the packet holds. After a count of 2,
     two attempts fail with -EPERM and the third is judged on its own. */
  if (refuseRegistrations > 0) {
    --refuseRegistrations;
    reply = failWith(c, -EPERM);
  } else if (packet->version != TIRN_PROTOCOL_VERSION) {
    reply = failWith(c, -EPROTO);
  } else if (client->registered) {
    reply = failWith(c, -EBUSY);
  } else if (group >= StandInCoreGroups) {
    reply = failWith(c, -EINVAL);
  } else {
    client->registered = 1;
    client->group = &groups[group];
    reply = ok(c);
  }
  pthread_mutex_unlock(&coreLock);
  return reply;
}

static TirnProtocolHeader *deregisterClient(void *self, VettingClient *client, TirnProtocolHeader *packet) {
  pthread_mutex_lock(&coreLock);
  client->registered = 0;
  client->group = NULL;
  pthread_mutex_unlock(&coreLock);
  return ok((struct CoreClient *)client);
}

static TirnProtocolHeader *setWaitTimeout(void *self, VettingClient *client, TirnProtocolHeader *packet) {
  pthread_mutex_lock(&coreLock);
  /* Kept for standInCoreLastTimeout alone; the wait in obtainVettingDetails has no time limit. */
  lastTimeout = ((TirnPacket_SetWaitTimeout *)packet)->timeout_ms;
  pthread_mutex_unlock(&coreLock);
  return NULL;
}

/* The client must be registered: its group pointer is NULL otherwise, and the distance from the
   start of `groups` is the index. */
static uint32_t groupIndex(VettingClient *client) { return (uint32_t)(client->group - groups); }

/* Caller holds coreLock. */
static int waiting(struct CoreClient *c) {
  /* A stream answer counts even for a client that is no longer registered. The registered test
     must come before groupIndex. */
  return c->pendingReply || (c->client.registered && queues[groupIndex(&c->client)]);
}

static bool peekVettingQueue(void *self, VettingClient *client) {
  int answer;
  pthread_mutex_lock(&coreLock);
  answer = waiting((struct CoreClient *)client);
  pthread_mutex_unlock(&coreLock);
  return answer;
}

/* Takes the lock itself because wait_event tests it with the lock free. Unlike peekVettingQueue it
   also answers yes on shutdown, so that sleeping clients wake and get their error. */
static int wakeable(struct CoreClient *c) {
  int answer;
  pthread_mutex_lock(&coreLock);
  answer = shutDown || waiting(c);
  pthread_mutex_unlock(&coreLock);
  return answer;
}

static TirnProtocolHeader *obtainVettingDetails(void *self, VettingClient *client) {
  struct CoreClient *c = (struct CoreClient *)client;
  /* Its queue is what a blocking call sleeps on, so a client that may block must be registered
     first. */
  VettingGroup *group = client->group;
  for (;;) {
    pthread_mutex_lock(&coreLock);
    /* Tested before the shutdown flag, so an answer already made is still delivered after
       shutdown. */
    if (c->pendingReply) {
      c->details.packet = (TirnProtocolHeader *)c->pendingReply;
      pthread_mutex_unlock(&coreLock);
      return ok(c);
    }
    if (shutDown) {
      pthread_mutex_unlock(&coreLock);
      return failWith(c, -EIO);
    }
    if (client->registered && queues[groupIndex(client)]) {
      struct CoreRequest *request = queues[groupIndex(client)];
      /* The request leaves the queue under the lock, so two clients of one group cannot both
         receive it. */
      queues[groupIndex(client)] = request->next;
      request->next = NULL;
      c->delivering = request;
      c->details.packet = (TirnProtocolHeader *)request->packet;
      pthread_mutex_unlock(&coreLock);
      return ok(c);
    }
    pthread_mutex_unlock(&coreLock);
    if (client->flags & O_NONBLOCK) return failWith(c, -EAGAIN);
    /* Waking promises nothing: another client of the group may have taken the request first, so
       the loop looks again under the lock. */
    wait_event(group->clientWaitQueue, wakeable(c));
  }
}

static void releaseVettingDetails(void *self, VettingClient *client) {
  struct CoreClient *c = (struct CoreClient *)client;
  pthread_mutex_lock(&coreLock);
  /* The packet's address tells what was delivered. If it was a request, a stream answer made in
     the meantime stays for the next read. */
  if (c->pendingReply && c->details.packet == (TirnProtocolHeader *)c->pendingReply) {
    free(c->pendingReply);
    c->pendingReply = NULL;
  } else if (c->delivering) {
    /* The previous request served as the stream until now, even after its verdict. Its descriptor
       goes with it, or later stream operations would reach the old file. */
    freeRequest(c->deciding);
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    c->deciding = c->delivering;
    c->delivering = NULL;
  }
  c->details.packet = NULL;
  pthread_mutex_unlock(&coreLock);
}

static void recordVerdict(const TirnPacket_VettingResponse *response) {
  /* The callback runs without coreLock and so may call the functions below. Verdicts handed to it
     are not listed, so standInCoreWaitVerdicts does not count them. */
  if (verdictCallback) {
    StandInVerdict verdict;
    verdict.vettingId = response->vettingID;
    verdict.response = response->response;
    verdict.errorCode = response->errorCode;
    verdictCallback(&verdict, verdictContext);
    return;
  }
  pthread_mutex_lock(&coreLock);
  verdicts = realloc(verdicts, (verdictCount + 1) * sizeof(*verdicts));
  if (!verdicts) abort();
  verdicts[verdictCount].vettingId = response->vettingID;
  verdicts[verdictCount].response = response->response;
  verdicts[verdictCount].errorCode = response->errorCode;
  ++verdictCount;
  pthread_mutex_unlock(&coreLock);
  /* The waiter's condition takes coreLock, so the wake comes after the unlock. */
  wake_up_all(&verdictQueue);
}

/* The deciding request's file, opened on first use. */
static int streamFile(struct CoreClient *c) {
  if (c->fd < 0 && c->deciding && c->deciding->file) {
    c->fd = open(c->deciding->file, O_RDWR | O_CLOEXEC);
    /* A file that cannot be written is still opened for reading; later writes then fail with the
       system's own error. */
    if (c->fd < 0) c->fd = open(c->deciding->file, O_RDONLY | O_CLOEXEC);
  }
  return c->fd;
}

/* Queues a stream-data answer of `size` with `dataLength` bytes of data after it. */
static TirnProtocolHeader *answerStream(struct CoreClient *c, uint64_t size, const void *data, size_t dataLength) {
  /* One block holds the fixed fields and the data straight after them, so a single free releases
     it. */
  TirnPacket_StreamData *reply = mustAlloc(sizeof(*reply) + dataLength);
  reply->header.type = TIRN_PKT_STREAMDATA;
  reply->header.version = TIRN_PROTOCOL_VERSION;
  reply->header.payloadLength = (uint32_t)(sizeof(*reply) - sizeof(reply->header) + dataLength);
  reply->size = size;
  if (dataLength) memcpy(reply + 1, data, dataLength);
  pthread_mutex_lock(&coreLock);
  /* A client holds one answer at a time; one not yet read is dropped in favour of the new one. */
  free(c->pendingReply);
  c->pendingReply = (unsigned char *)reply;
  pthread_mutex_unlock(&coreLock);
  wake_up_all(&c->client.group->clientWaitQueue);
  return ok(c);
}

static TirnProtocolHeader *streamOperation(struct CoreClient *c, TirnProtocolHeader *packet) {
  int fd = streamFile(c);
  struct stat st;
  ssize_t done;
  if (fd < 0) return failWith(c, -EBADF);
  switch (packet->type) {
    case TIRN_PKT_STREAMLENGTH:
      if (fstat(fd, &st) != 0) return failWith(c, -errno);
      return answerStream(c, (uint64_t)st.st_size, NULL, 0);
    case TIRN_PKT_STREAMSEEK: {
      TirnPacket_StreamSeek *seek = (TirnPacket_StreamSeek *)packet;
      return lseek(fd, seek->offset, (int)seek->mode) < 0 ? failWith(c, -errno) : ok(c);
    }
    case TIRN_PKT_STREAMREAD:
    case TIRN_PKT_STREAMREADAT: {
      /* Both kinds are read through the StreamRead layout, so StreamReadAt must keep its size in
         the same place. */
      uint32_t size = ((TirnPacket_StreamRead *)packet)->size;
      unsigned char *data;
      TirnProtocolHeader *reply;
      /* The limit covers the whole answer, not just its data: with 65536, a read returns at most
         65536 less the size of TirnPacket_StreamData. */
      if (size > maxStream - sizeof(TirnPacket_StreamData)) size = maxStream - sizeof(TirnPacket_StreamData);
      /* The extra byte keeps a read of 0 from asking calloc for nothing, which may return NULL and
         would abort. */
      data = mustAlloc(size + 1);
      done = packet->type == TIRN_PKT_STREAMREAD ? read(fd, data, size)
                                                 : pread(fd, data, size, ((TirnPacket_StreamReadAt *)packet)->offset);
      /* At the end of the file `done` is 0, and the answer carries size 0 and no data rather than
         a failure. */
      reply = done < 0 ? failWith(c, -errno) : answerStream(c, (uint64_t)done, data, (size_t)done);
      free(data);
      return reply;
    }
    case TIRN_PKT_STREAMWRITE: {
      TirnPacket_StreamWrite *write_ = (TirnPacket_StreamWrite *)packet;
      /* In 64 bits: a payload shorter than the fixed fields must not wrap the bound. */
      if ((uint64_t)write_->size + 4 > packet->payloadLength) return failWith(c, -EINVAL);
      done = write(fd, write_ + 1, write_->size);
      return done < 0 ? failWith(c, -errno) : answerStream(c, (uint64_t)done, NULL, 0);
    }
    case TIRN_PKT_STREAMWRITEAT: {
      TirnPacket_StreamWriteAt *write_ = (TirnPacket_StreamWriteAt *)packet;
      /* The fixed fields count towards the payload, so writing 100 bytes here needs a payload of
         at least 116, against 104 without an offset. */
      if ((uint64_t)write_->size + 16 > packet->payloadLength) return failWith(c, -EINVAL);
      done = pwrite(fd, write_ + 1, write_->size, write_->offset);
      return done < 0 ? failWith(c, -errno) : answerStream(c, (uint64_t)done, NULL, 0);
    }
    case TIRN_PKT_STREAMUNLINKFILE:
      /* Removes the name only. The descriptor stays open, so the stream can still be read
         afterwards. A valid `fd` implies that `deciding` is set, since both change together. */
      return unlink(c->deciding->file) != 0 ? failWith(c, -errno) : ok(c);
    case TIRN_PKT_STREAMTRUNCATE:
      return ftruncate(fd, (off_t)((TirnPacket_StreamTruncate *)packet)->length) != 0 ? failWith(c, -errno) : ok(c);
    default:
      return failWith(c, -EINVAL);
  }
}

static TirnProtocolHeader *processPacket(void *self, VettingClient *client, TirnProtocolHeader *packet) {
  struct CoreClient *c = (struct CoreClient *)client;
  /* A benchmark's verdicts are handed on, not kept. */
  if (packet->type != TIRN_PKT_VETRESPONSE || !verdictCallback) {
    pthread_mutex_lock(&coreLock);
    processedTypes = realloc(processedTypes, (processedCount + 1) * sizeof(*processedTypes));
    if (!processedTypes) abort();
    processedTypes[processedCount++] = packet->type;
    pthread_mutex_unlock(&coreLock);
  }
  if (packet->type == TIRN_PKT_VETRESPONSE) {
    /* The payload length excludes the header, so the header's size is added before comparing with
       the whole structure. */
    if (packet->payloadLength + sizeof(*packet) < sizeof(TirnPacket_VettingResponse)) return failWith(c, -EINVAL);
    recordVerdict((TirnPacket_VettingResponse *)packet);
    return ok(c);
  }
  /* A type that shares a bit with TIRN_PKT_STREAMDATA goes to the stream switch, which answers
     -EINVAL for those it does not know. */
  if (packet->type & TIRN_PKT_STREAMDATA) return streamOperation(c, packet);
  return failWith(c, -EINVAL);
}

static TirnProtocolHeader *unusedOperation(void *self, VettingClient *client, TirnProtocolHeader *packet) {
  return failWith((struct CoreClient *)client, -ENOSYS);
}

/* The server and the excluder are static, so deleting them frees nothing. */
static void serverDelete(void *self) {}

/* Filled by position: the entries must follow the order of IVettingServer, ending with the object
   and its delete. */
static IVettingServer server = {
    queryMinPacketSize,
    queryMaxPacketSize,
    queryMinStreamPacket,
    queryMaxStreamPacket,
    initializeClient,
    destroyClient,
    registerClient,
    deregisterClient,
    processPacket,
    setWaitTimeout,
    peekVettingQueue,
    obtainVettingDetails,
    releaseVettingDetails,
    unusedOperation,
    unusedOperation,
    unusedOperation,
    unusedOperation,
    unusedOperation,
    unusedOperation,
    unusedOperation,
    unusedOperation,
    unusedOperation,
    &server,
    serverDelete,
};

static ProcessExcluded *registerProcess(void *self, pid_t pid, pid_t tid, struct files_struct *files) {
  struct CoreExcluded *record;
  pthread_mutex_lock(&coreLock);
  if (refuseProcesses) {
    pthread_mutex_unlock(&coreLock);
    return NULL;
  }
  record = mustAlloc(sizeof(*record));
  record->pid = pid;
  record->tid = tid;
  record->next = excluded;
  excluded = record;
  /* Counts registrations made, so it does not fall when a process is deregistered. */
  ++processRegistrations;
  pthread_mutex_unlock(&coreLock);
  return (ProcessExcluded *)record;
}

static void deregisterProcess(void *self, ProcessExcluded *record) {
  struct CoreExcluded **at;
  pthread_mutex_lock(&coreLock);
  /* The record is looked up by address, so NULL or one that is not in the list matches nothing and
     is not freed. */
  for (at = &excluded; *at; at = &(*at)->next)
    if (*at == (struct CoreExcluded *)record) {
      *at = (*at)->next;
      free(record);
      break;
    }
  pthread_mutex_unlock(&coreLock);
}

static ProcessExcluded *setActive(ProcessExcluded *record, int active) {
  pthread_mutex_lock(&coreLock);
  if (record) ((struct CoreExcluded *)record)->active = active;
  pthread_mutex_unlock(&coreLock);
  return record;
}

static ProcessExcluded *processActive(void *self, ProcessExcluded *record) { return setActive(record, 1); }
static ProcessExcluded *processIdle(void *self, ProcessExcluded *record) { return setActive(record, 0); }

static IProcessExcluder excluder = {
    registerProcess, deregisterProcess, processActive, processIdle, &excluder, serverDelete,
};

static struct IInterceptProcessor *coreInterceptProcessor(void) { return NULL; }
static IVettingServer *coreVettingServer(void) { return loaded ? &server : NULL; }
static IProcessExcluder *coreProcessExcluder(void) { return loaded ? &excluder : NULL; }

static const ICoreApplicationControl core = {coreInterceptProcessor, coreVettingServer, coreProcessExcluder};

const ICoreApplicationControl *TIRN_Core(void) { return &core; }
EXPORT_SYMBOL(TIRN_Core);

static int __init tirn_core_init(void) {
  int i;
  /* The queues must be ready before `loaded` lets coreVettingServer hand out the server, since
     clients sleep on them. */
  for (i = 0; i < StandInCoreGroups; ++i) init_waitqueue_head(&groups[i].clientWaitQueue);
  loaded = 1;
  return 0;
}

static void __exit tirn_core_exit(void) { loaded = 0; }

module_init(tirn_core_init);
module_exit(tirn_core_exit);

/* ---- What tests see. */

static void wakeEveryone(void) {
  int i;
  for (i = 0; i < StandInCoreGroups; ++i) wake_up_all(&groups[i].clientWaitQueue);
}

/* Clients are left alone because their owners still hold them and end them through destroyClient.
   Excluded records are freed, so pointers to them must not be used afterwards. */
void standInCoreReset(void) {
  int i;
  pthread_mutex_lock(&coreLock);
  for (i = 0; i < StandInCoreGroups; ++i)
    while (queues[i]) {
      struct CoreRequest *request = queues[i];
      queues[i] = request->next;
      freeRequest(request);
    }
  while (excluded) {
    struct CoreExcluded *record = excluded;
    excluded = record->next;
    free(record);
  }
  free(verdicts);
  verdicts = NULL;
  verdictCount = 0;
  free(processedTypes);
  processedTypes = NULL;
  processedCount = 0;
  processRegistrations = 0;
  minPacket = 12;
  minStream = 4096;
  maxStream = 65536;
  lastTimeout = 0;
  shutDown = 0;
  refuseRegistrations = 0;
  refuseProcesses = 0;
  verdictCallback = NULL;
  verdictContext = NULL;
  pthread_mutex_unlock(&coreLock);
}

/* Both values are written and read without the lock, so set them while no client is giving
   verdicts. */
void standInCoreOnVerdict(void (*callback)(const StandInVerdict *verdict, void *context), void *context) {
  verdictCallback = callback;
  verdictContext = context;
}

void standInCoreSetStreamPacketSizes(unsigned int minimum, unsigned int maximum) {
  pthread_mutex_lock(&coreLock);
  minStream = minimum;
  maxStream = maximum;
  pthread_mutex_unlock(&coreLock);
}

void standInCoreSetMinPacketSize(unsigned int minimum) {
  pthread_mutex_lock(&coreLock);
  minPacket = minimum;
  pthread_mutex_unlock(&coreLock);
}

void standInCoreShutDown(int down) {
  pthread_mutex_lock(&coreLock);
  shutDown = down;
  pthread_mutex_unlock(&coreLock);
  /* The flag is set before the wake, so each woken client finds it and returns -EIO. When it is
     cleared, clients with nothing to read go back to sleep. */
  wakeEveryone();
}

void standInCoreRefuseRegistrations(int count) {
  pthread_mutex_lock(&coreLock);
  refuseRegistrations = count;
  pthread_mutex_unlock(&coreLock);
}

void standInCoreRefuseProcessRegistrations(int refuse) {
  pthread_mutex_lock(&coreLock);
  refuseProcesses = refuse;
  pthread_mutex_unlock(&coreLock);
}

/* `group` must be below StandInCoreGroups, as it is used as an index unchecked. Packet and file
   name are copied, so the caller keeps its own. */
void standInCoreQueue(uint32_t group, const void *packet, size_t size, const char *file) {
  struct CoreRequest *request = mustAlloc(sizeof(*request));
  struct CoreRequest **at;
  request->group = group;
  request->packet = mustAlloc(size);
  memcpy(request->packet, packet, size);
  request->file = file ? strdup(file) : NULL;
  pthread_mutex_lock(&coreLock);
  /* Walks to the last link, so requests are delivered in the order they were queued. */
  for (at = &queues[group]; *at; at = &(*at)->next)
    ;
  *at = request;
  pthread_mutex_unlock(&coreLock);
  wake_up_all(&groups[group].clientWaitQueue);
}

size_t standInCoreQueued(uint32_t group) {
  struct CoreRequest *request;
  size_t count = 0;
  pthread_mutex_lock(&coreLock);
  for (request = queues[group]; request; request = request->next) ++count;
  pthread_mutex_unlock(&coreLock);
  return count;
}

size_t standInCoreVerdictCount(void) {
  size_t count;
  pthread_mutex_lock(&coreLock);
  count = verdictCount;
  pthread_mutex_unlock(&coreLock);
  return count;
}

StandInVerdict standInCoreVerdict(size_t index) {
  /* An index past the end gives this zeroed verdict. */
  StandInVerdict verdict = {0, 0, 0};
  pthread_mutex_lock(&coreLock);
  if (index < verdictCount) verdict = verdicts[index];
  pthread_mutex_unlock(&coreLock);
  return verdict;
}

int standInCoreWaitVerdicts(size_t count, int timeout_ms) {
  /* `count` is the total since the last reset, not the number of new verdicts. The condition takes
     coreLock, so the caller must not hold it. Gives 1 once the total is reached and 0 when time
     runs out. */
  return wait_event_timeout(verdictQueue, standInCoreVerdictCount() >= count, (unsigned long)timeout_ms) > 0;
}

size_t standInCoreProcessedTypes(uint32_t *types, size_t capacity) {
  size_t count;
  pthread_mutex_lock(&coreLock);
  count = processedCount;
  /* With five types kept and room for three, three are copied and 5 is returned; a NULL `types`
     just asks for the number. */
  if (types) memcpy(types, processedTypes, (count < capacity ? count : capacity) * sizeof(*types));
  pthread_mutex_unlock(&coreLock);
  return count;
}

size_t standInCoreClients(void) {
  struct CoreClient *c;
  size_t count = 0;
  pthread_mutex_lock(&coreLock);
  for (c = clients; c; c = c->next) ++count;
  pthread_mutex_unlock(&coreLock);
  return count;
}

/* A negative `group` counts registered clients of every group. */
size_t standInCoreRegistered(int group) {
  struct CoreClient *c;
  size_t count = 0;
  pthread_mutex_lock(&coreLock);
  for (c = clients; c; c = c->next)
    if (c->client.registered && (group < 0 || groupIndex(&c->client) == (uint32_t)group)) ++count;
  pthread_mutex_unlock(&coreLock);
  return count;
}

uint32_t standInCoreLastTimeout(void) {
  uint32_t timeout;
  pthread_mutex_lock(&coreLock);
  timeout = lastTimeout;
  pthread_mutex_unlock(&coreLock);
  return timeout;
}

static size_t countExcluded(int activeOnly) {
  struct CoreExcluded *record;
  size_t count = 0;
  pthread_mutex_lock(&coreLock);
  for (record = excluded; record; record = record->next)
    if (!activeOnly || record->active) ++count;
  pthread_mutex_unlock(&coreLock);
  return count;
}

size_t standInCoreExcludedProcesses(void) { return countExcluded(0); }
size_t standInCoreActiveProcesses(void) { return countExcluded(1); }

size_t standInCoreProcessRegistrations(void) {
  size_t count;
  pthread_mutex_lock(&coreLock);
  count = processRegistrations;
  pthread_mutex_unlock(&coreLock);
  return count;
}

/* Gives 1 for active, 0 for idle and -1 for an unknown thread. New records go to the front and the
   loop runs to the end, so if a thread is registered twice the older record decides. */
int standInCoreProcessState(int tid) {
  struct CoreExcluded *record;
  int state = -1;
  pthread_mutex_lock(&coreLock);
  for (record = excluded; record; record = record->next)
    if (record->tid == tid) state = record->active;
  pthread_mutex_unlock(&coreLock);
  return state;
}
