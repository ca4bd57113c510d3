#pragma once

/* A stand-in for the interceptor core, as the module "tirn_core" exporting TIRN_Core: a vetting
 * server with groups and per-client queues, whose stream operations work on real files, and a
 * process excluder that records what it is told. Tests queue requests, read the verdicts back
 * and look at the records. Its memory is the C library's, outside the modules' accounting. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { StandInCoreGroups = 4 };

/* Back to no clients, requests, records or verdicts, with the default sizes: packets of 12 to
 * 65,536 bytes, stream packets of 4,096 to 65,536. */
void standInCoreReset(void);
void standInCoreSetStreamPacketSizes(unsigned int minimum, unsigned int maximum);
void standInCoreSetMinPacketSize(unsigned int minimum);
/* Makes every blocked or later wait for a request fail with -EIO (0: waits again). */
void standInCoreShutDown(int down);
/* The next `count` register calls are refused. */
void standInCoreRefuseRegistrations(int count);
void standInCoreRefuseProcessRegistrations(int refuse);

/* Queues a request packet (header first) for the clients of `group`; stream operations of the
 * client that reads it work on `file` (NULL: none). The vetting id is the first payload word. */
void standInCoreQueue(uint32_t group, const void *packet, size_t size, const char *file);
/* Requests queued and not yet taken by a client. */
size_t standInCoreQueued(uint32_t group);

/* What processPacket received as vetting responses, in order. */
typedef struct StandInVerdict {
  uint32_t vettingId;
  uint32_t response;
  uint32_t errorCode;
} StandInVerdict;
size_t standInCoreVerdictCount(void);
StandInVerdict standInCoreVerdict(size_t index);
/* Waits up to `timeout_ms` for at least `count` verdicts; whether they came. */
int standInCoreWaitVerdicts(size_t count, int timeout_ms);
/* Called with every verdict instead of keeping it (NULL: keep them again), for benchmarks. */
void standInCoreOnVerdict(void (*callback)(const StandInVerdict *verdict, void *context), void *context);
/* Every packet processPacket received, types only, in order; the count. */
size_t standInCoreProcessedTypes(uint32_t *types, size_t capacity);

/* Clients: made and not destroyed; registered in `group` (-1: any); the last wait timeout set. */
size_t standInCoreClients(void);
size_t standInCoreRegistered(int group);
uint32_t standInCoreLastTimeout(void);

/* Process-exclusion records: registered now, and of those active. */
size_t standInCoreExcludedProcesses(void);
size_t standInCoreActiveProcesses(void);
/* Registrations ever made (also those deregistered since). */
size_t standInCoreProcessRegistrations(void);
/* Whether the process with this thread id is registered and active: 1 active, 0 idle, -1 not
 * registered. */
int standInCoreProcessState(int tid);

#ifdef __cplusplus
}
#endif
