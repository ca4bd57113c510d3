#include "management/ReportTransfer.h"

#include "foundation/TextEncoding.h"
#include "transfer/ExactTransfer.h"
#include "settings/ReportDatabase.h"
#include "settings/ReportRecord.h"
#include "settings/SettingsDatabase.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The number of UTF-16 units with the closing zero, then the units, the zero last.
void appendWireText(std::string& out, const std::wstring& text) {
  const std::string units = wideToUtf16(text);
  appendWireValue(out, static_cast<std::int32_t>(units.size() / 2));
  out += units;
}

// The smallest record (every text empty, the narrow layout); no reply holds more records than
// fit at this size, so no more are fetched, however many the server asks for.
constexpr std::int32_t kSmallestReportRecord = 86;
constexpr std::int32_t kMostReportsPerReply = static_cast<std::int32_t>(kMaxReportReplyBytes) / kSmallestReportRecord;

}  // namespace

void appendReportWireRecord(std::string& out, const ReportRecord& record, std::int16_t requestType) {
  const bool narrow = requestType == kReportListNarrow;
  const int fields = requestType == kReportListFull ? ReportRecord::kFieldCount : 7;
  appendWireValue(out, record.id);
  appendWireValue(out, record.date);
  appendWireValue(out, record.type);
  appendWireValue(out, record.subType);
  for (int n = 1; n <= fields; ++n) {
    if (narrow)
      appendWireValue(out, static_cast<std::int32_t>(record.i[n]));  // the low 32 bits
    else
      appendWireValue(out, record.i[n]);
  }
  for (int n = 1; n <= fields; ++n) appendWireText(out, record.w[n]);
  if (narrow) return;
  appendWireText(out, record.consoleUsername);
  out.append(reinterpret_cast<const char*>(record.firstMacAddress.data()), record.firstMacAddress.size());
  out.append(reinterpret_cast<const char*>(record.guid.data()), record.guid.size());
  appendWireText(out, fromUtf8(record.hddSerial));  // empty when it is no valid UTF-8
}

std::string buildReportReply(std::int32_t afterId, std::int32_t count, std::int16_t requestType) {
  const std::int32_t most = count < 0 || count > kMostReportsPerReply ? kMostReportsPerReply : count;
  std::string reply;
  reply.reserve(kMaxReportReplyBytes);
  // One pass over the rows, each record written straight into the reply; only the fields the
  // layout sends are read, which is most of what a reply costs.
  ReportDatabase::instance()->forEachReportAfter(
      afterId, most, requestType == kReportListFull ? ReportRecord::kFieldCount : 7, [&](const ReportRecord& report) {
        const std::size_t before = reply.size();
        appendReportWireRecord(reply, report, requestType);
        if (reply.size() <= kMaxReportReplyBytes) return true;
        // What does not fit waits for the server's next request, which starts after the
        // last id it got.
        reply.resize(before);
        return false;
      });
  return reply;
}

int handleLastReportIdPacket(SSL* tls, ManagementPacketHeader) {
  sendInt32Reply(tls, 5004, ReportDatabase::instance()->lastReportId());
  return 0;
}

int handleLastQuarantineIdPacket(SSL* tls, ManagementPacketHeader) {
  sendInt32Reply(tls, 5017, SettingsDatabase::instance()->lastQuarantineId());
  return 0;
}

int handleReportListPacket(SSL* tls, ManagementPacketHeader header) {
  std::int32_t request[2];
  if (sslReceiveExactly(tls, request, sizeof request, kBodyIdleSeconds) != sizeof request) return 1;
  const std::string reply = buildReportReply(request[0], request[1], header.type);
  // Header and records in one write: fewer TLS records, and no small segment for the
  // records to wait behind.
  const ManagementPacketHeader replyHeader =
      makePacketHeader(static_cast<std::int16_t>(header.type + 1), static_cast<std::int32_t>(reply.size()));
  std::string packet(reinterpret_cast<const char*>(&replyHeader), sizeof replyHeader);
  packet += reply;
  sslSendExactly(tls, packet.data(), static_cast<std::int32_t>(packet.size()));
  return 0;
}
