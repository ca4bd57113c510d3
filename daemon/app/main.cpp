#include <curl/curl.h>
#include <cstdio>
#include <malloc.h>

#include "cloud_manager/CloudThreads.h"
#include "cloud_manager/ResponseActions.h"
#include "cloud_manager/IocScan.h"
#include "cloud_manager/UploadRequests.h"
#include "foundation/Log.h"
#include "management/ManagementSession.h"
#include "management/ServerConnection.h"
#include "service/CloudManagerHooks.h"
#include "service/ManagementHooks.h"
#include "service/ServiceBody.h"

int main(int argc, char** argv) {
  // A thread's heap otherwise grows by just what one allocation lacks, a page at a time, and
  // each growth changes the process's mappings, stalling every other thread's page faults
  // meanwhile: hundreds of times in a first scan on eight threads. A megabyte at a time spares
  // nearly all of them; at most that much freed memory then stays with each heap.
  mallopt(M_TOP_PAD, 1 << 20);
  // libcurl's global set-up is not thread-safe: once, before any thread can make a request.
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
    fprintf(stderr, "%s | ERROR | libcurl could not be initialised; cloud requests will fail\n", logTimestamp());
  setManagementHooks({&startServerConnection, &managementServerName});
  setCloudManagerHooks({&setCloudThreadsRunning});
  installResponseActions();
  installIocScanCommand();
  installUploadQueueThread();
  return runDaemon(argc, argv);
}
