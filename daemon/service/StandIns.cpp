#include "service/StandIns.h"

#include "service/ControlServer.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include <sys/socket.h>
#include <unistd.h>


namespace StandIn {

namespace {

constexpr std::size_t kPieceSize = 65536;

}  // namespace

long receiveExactly(int fd, void* buffer, std::size_t n, int idleSeconds)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t received = 0;
    std::time_t lastPiece = std::time(nullptr);
    while (received < n) {
        std::size_t piece = n - received < kPieceSize ? n - received : kPieceSize;
        ssize_t got = recv(fd, bytes + received, piece, 0);
        if (got > 0) {
            received += static_cast<std::size_t>(got);
            lastPiece = std::time(nullptr);
            continue;
        }
        if (got == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (std::time(nullptr) - lastPiece > idleSeconds)
            return -1;
    }
    return static_cast<long>(received);
}

long sendExactly(int fd, const void* buffer, std::size_t n)
{
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::size_t sent = 0;
    while (sent < n) {
        std::size_t piece = n - sent < kPieceSize ? n - sent : kPieceSize;
        ssize_t put = send(fd, bytes + sent, piece, MSG_NOSIGNAL);
        if (put > 0) {
            sent += static_cast<std::size_t>(put);
            continue;
        }
        if (put == 0)
            return -1;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            continue;
        return -1;
    }
    return static_cast<long>(sent);
}

std::atomic<bool> managementConnected{false};

void startServerConnection() {}

std::string managementServerName()
{
    return {};
}

CloudClient::CloudClient(const std::wstring&, bool, const std::wstring&) {}

void setCloudThreadsRunning(bool) {}

void resumeInventoryMonitors() {}

void handleDeviceEvent(const ControlMessage&, ControlMessage& reply)
{
    std::memset(&reply, 0, sizeof reply);
    reply.type = kDeviceEventReply;
    reply.payload.deviceEvent.result = 1;
}

void sendUnavailableListing(std::uint8_t requestType, ControlMessage& reply,
                            const ControlSender& send)
{
    std::memset(&reply, 0, sizeof reply);
    reply.type = static_cast<std::uint8_t>(requestType + 1);
    send(reply);
}

}  // namespace StandIn
