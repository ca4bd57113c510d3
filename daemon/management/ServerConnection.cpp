/*
 * Keeps a TLS session with the management server open from one detached thread. While the service
 * runs and managed mode is on, the thread opens a session, then loops over passes that each read
 * one header and call the handler for its type. The first pass that returns non-zero ends the
 * session, which is torn down and reported before the next attempt. managementConnected is raised
 * once a session is open and lowered after teardown, while serverConnectionRunning keeps a second
 * thread from starting.
 */
#include "management/ServerConnection.h"

#include "foundation/Log.h"
#include "management/ManagementSession.h"
#include "transfer/ExactTransfer.h"
#include "service/ManagementHooks.h"
#include "service/ServiceBody.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include <cstdio>

#include <openssl/ssl.h>
#include <pthread.h>
#include <unistd.h>

std::atomic<int> serverConnectionRunning{0};

namespace {

void pauseMilliseconds(int milliseconds) { usleep(static_cast<useconds_t>(milliseconds) * 1000); }

// Time is read through the replaceable clock, so one substitute governs the silence check, the
// stored contact time and the reported durations.
std::time_t now() { return managementTimings().clock(nullptr); }

void recordLastConnect() {
  SettingsDatabase::instance()->setInt("private.managedLastConnect", static_cast<std::int32_t>(now()), true);
}

// lastPacket starts at the opening of the session, so a server that never sends anything also runs
// into the silence limit.
struct Connection {
  SSL* tls;
  std::time_t lastPacket;
};

// One pass of the packet loop: 0 to go on, anything else to tear the connection down.
int packetPass(Connection& connection) {
  const ManagementTimings& timings = managementTimings();
  ManagementPacketHeader header{};
  auto* bytes = reinterpret_cast<unsigned char*>(&header);
  std::int32_t got = sslReceiveExactly(connection.tls, bytes, sizeof header, timings.headerIdleSeconds);

  bool silent = false;
  // With the default limit of 390 seconds and a last packet at 1000, time 1390 is not yet silent
  // and 1391 is. The result counts only when no whole header arrives.
  const std::time_t current = now();
  if (connection.lastPacket > current)
    connection.lastPacket = current;  // the clock was set back: the silence timer restarts
  else
    silent = current - connection.lastPacket > timings.silenceSeconds;

  int result = 0;
  if (got == -1) {
    std::fprintf(stderr, "%s | ERROR | Error in recv, disconnecting\n", logTimestamp());
    return 1;
  }
  if (got == 0) {
    std::fprintf(stderr, "%s | INFO  | Peer disconnected\n", logTimestamp());
    return 1;
  }
  if (got < 0) {
    result = silent ? 1 : 0;
  } else {
    if (got < static_cast<std::int32_t>(sizeof header)) {
      // Only the missing bytes are read, behind those already held; starting a new header here
      // would lose step with the stream.
      const std::int32_t rest = sslReceiveExactly(
          connection.tls, bytes + got, static_cast<std::int32_t>(sizeof header) - got, timings.headerIdleSeconds);
      // A peer that closes or goes quiet inside a header ends the connection silently.
      if (rest <= 0) return 1;
      got += rest;
    }
    if (got < static_cast<std::int32_t>(sizeof header)) {
      result = silent ? 1 : 0;
    } else {
      recordLastConnect();
      connection.lastPacket = now();
      // After a bad checksum the length cannot be relied on to find the next header, so the
      // connection is dropped.
      if (checksumPacketHeader(header) != header.checksum) {
        std::fprintf(stderr, "%s | ERROR | Invalid packet\n", logTimestamp());
        return 1;
      }
      std::fprintf(stderr, "%s | INFO  | Packet %d %d\n", logTimestamp(), header.type, header.length);
      if (ManagementPacketHandler handler = findPacketHandler(header.type)) {
        result = handler(connection.tls, header);
      } else {
        // The body of an unknown type stays unread and would be taken for the next header, so this
        // ends the connection.
        std::fprintf(stderr, "%s | ERROR | Unknown command -> %d\n", logTimestamp(), header.type);
        result = 1;
      }
    }
  }
  pauseMilliseconds(timings.packetPauseMilliseconds);
  return result;
}

void tearDown(SSL* tls) {
  SSL_shutdown(tls);
  // The descriptor must be fetched before SSL_free, after which tls is no longer valid.
  const int fd = SSL_get_fd(tls);
  SSL_free(tls);
  if (fd >= 0) close(fd);
}

void* connectionThread(void*) {
  runServerConnection();
  return nullptr;
}

}  // namespace

ManagementTimings& managementTimings() {
  static ManagementTimings timings;
  return timings;
}

void runServerConnection() {
  std::fprintf(stderr, "%s | INFO  | Managed thread started\n", logTimestamp());
  const ManagementTimings& timings = managementTimings();
  while (serviceRunning.load()) {
    // Outages are measured within one stretch of managed mode: a disconnect at 1000 and a
    // reconnect at 1045 report 45, the first connection reports 0.
    bool disconnectedBefore = false;
    std::time_t lastDisconnect = 0;
    while (isManagedMode()) {
      managementConnected.store(false);
      int status = 0;
      SSL* tls = openManagementSession(status);
      if (tls == nullptr) {
        std::fprintf(stderr, "%s | ERROR | MC_ConnFail, connstatus: %d\n", logTimestamp(), status);
        pauseMilliseconds(timings.failedAttemptPauseMilliseconds);
        // The inner loop tests managed mode alone, so without this check a stopped service would
        // go on trying to connect.
        if (!serviceRunning.load()) break;
        continue;
      }
      ReportDatabase::instance()->reportServerConnected(disconnectedBefore ? now() - lastDisconnect : 0);
      recordLastConnect();
      managementConnected.store(true);
      Connection connection{tls, now()};
      // Kept apart because packetPass moves lastPacket forward, and the session's length is
      // counted from its start.
      const std::time_t started = connection.lastPacket;
      // A stop is noticed between passes, so it can wait out a header read or a running handler.
      while (serviceRunning.load() && packetPass(connection) == 0) {
      }
      tearDown(tls);
      ReportDatabase::instance()->reportServerDisconnected(now() - started);
      lastDisconnect = now();
      disconnectedBefore = true;
      managementConnected.store(false);
      if (!serviceRunning.load()) break;
    }
    pauseMilliseconds(timings.idlePauseMilliseconds);
  }
  serverConnectionRunning.store(0);
}

void startServerConnection() {
  int expected = 0;
  // The exchange tests and claims the flag in one step, so of two simultaneous callers just one
  // creates the thread.
  if (!serverConnectionRunning.compare_exchange_strong(expected, 1)) {
    std::fprintf(stderr, "%s | INFO  | Managed thread already running.\n", logTimestamp());
    return;
  }
  pthread_t thread;
  if (pthread_create(&thread, nullptr, connectionThread, nullptr) != 0) {
    std::fprintf(stderr, "%s | ERROR | Managed thread could not be started\n", logTimestamp());
    // Gives the claim back, so that a later call can try again.
    serverConnectionRunning.store(0);
    return;
  }
  pthread_setname_np(thread, "server_connection");
  pthread_detach(thread);
}
