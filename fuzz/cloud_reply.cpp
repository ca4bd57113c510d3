// A server's reply to a batch, as both command loops read it: the acceptance check, then the
// commands carried out with the vendor's table and with the EDR server's (no handlers plugged in:
// the built-in "send", "quit", "appControl" and the rule-update answer of "IOCScan"). Every
// request "send" queued must carry the command's id and its server.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud_manager/CloudBatch.h"
#include "cloud_manager/CommandLoops.h"
#include "cloud_manager/UploadQueue.h"
#include "cloud_manager/support/CloudManagerTestHooks.h"
#include "cloud_manager/support/UploadQueueTestPeer.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  nlohmann::json parsed;
  if (!replyAccepted(reply, parsed)) return 0;
  check(parsed.is_object() && parsed["ok"] == true);
  for (const bool edr : {false, true}) {
    UploadQueueTestPeer::clear(UploadQueue::instance());
    runCommands(parsed, edr);
    while (auto request = UploadQueue::instance().takeFront()) {
      check(request->is_object());
      check((*request)["forEDR"] == edr);
      check((*request)["TaskID"].is_string());
    }
  }
  clearCommandResultsForTesting();
  return 0;
}
