// Every record the control socket receives is hostile: feed arbitrary bytes to the record
// handler as a root peer and as a peer without privileges.
#include "service/ControlServer.h"

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static auto request = std::make_unique<ControlMessage>();
    static auto reply = std::make_unique<ControlMessage>();
    // The first byte picks the peer; the rest is the record, zero-filled past the input as a
    // cut-short receive would leave it.
    PeerCredentials peer;
    peer.pid = 1;
    peer.uid = (data[0] & 1) ? 0 : 1000;
    std::memset(request.get(), 0, sizeof *request);
    const std::size_t length = size - 1 < sizeof *request ? size - 1 : sizeof *request;
    std::memcpy(request.get(), data + 1, length);
    // A root scan request walks the real file system; the fuzzer keeps to the refused form,
    // which still checks the record.
    // A root device event may remove a device node; device control has a target of its own.
    if (request->type == kManualScanRequest || request->type == kDeviceEventRequest)
        peer.uid = 1000;
    std::size_t sent = 0;
    handleControlMessage(*request, peer, *reply, [&sent](const ControlMessage& record) {
        sent += record.type;
        return true;
    });
    return 0;
}
