// The one place where packet types meet their handlers. A type without a row is refused by the
// loop ("Unknown command -> %d") and ends the connection.
#include "management/ServerConnection.h"

#include "management/QuarantineTransfer.h"
#include "management/RemoteCommands.h"
#include "management/RemoteConfiguration.h"
#include "management/ReportTransfer.h"
#include "management/SystemDetails.h"
#include "management/UpdateHandlers.h"

#include <iterator>

namespace {

struct PacketTableRow {
  std::int16_t type;
  ManagementPacketHandler handler;
};

// Rows come with the handlers that read and answer each packet.
constexpr PacketTableRow kPacketTable[] = {
    {501, handleSignatureUpdatePacket},
    {5002, handleFullUpdatePacket},
    {5003, handleLastReportIdPacket},
    {5005, handleReportListPacket},
    {5012, handleSetConfigPacket},
    {5013, handleExecutePacket},
    {5014, handleStartScanPacket},
    {5016, handleLastQuarantineIdPacket},
    {5018, handleQuarantineListPacket},
    {5020, handlePutFilePacket},
    {5033, handlePacket5033},
    {5037, handlePatchUpdatePacket},
    {5038, handleConfigTimestampPacket},
    {5040, handleSetConfigPacket},
    {5043, handlePacket5043},
    {5045, handlePowerCommandPacket},
    {5047, handleInventoryPacket},
    {5049, handleSystemDetailsPacket},
    {5051, handlePacket5051},
    {5053, handleReportListPacket},
    {5064, handlePacket5043},
    {5070, handleTemporaryDisablePacket},
    {5090, handleDisinfectionJobPacket},
    {5096, handleServerOptionsPacket},
    {5106, handleReportListPacket},
};

}  // namespace

ManagementPacketHandler findPacketHandler(std::int16_t type) {
  for (const PacketTableRow& row : kPacketTable)
    if (row.handler != nullptr && row.type == type) return row.handler;
  return nullptr;
}
