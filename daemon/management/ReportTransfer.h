// Paging the agent's reports and quarantined files out to the management server: the highest
// ids, then the entries after the last id the server holds, a batch at a time.
#pragma once

#include "management/ManagementPacket.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct ReportRecord;

// Request types of the three report layouts; each is answered by its type plus one.
constexpr std::int16_t kReportListNarrow = 5005;  // int32 integers, seven of each field
constexpr std::int16_t kReportListWide = 5053;    // int64 integers and the machine tail
constexpr std::int16_t kReportListFull = 5106;    // forty of each field and the tail

// A report reply never carries more record bytes than this.
constexpr std::size_t kMaxReportReplyBytes = 131072;

// Appends the record in the layout of the request type (one of the three above).
void appendReportWireRecord(std::string& out, const ReportRecord& record, std::int16_t requestType);

// The report records after `afterId` (at most `count`, -1 for all) that fit the reply limit,
// in the layout of the request type, back to back.
std::string buildReportReply(std::int32_t afterId, std::int32_t count, std::int16_t requestType);

// 5003: the highest report id (5004). 5016: the highest quarantine id (5017).
int handleLastReportIdPacket(SSL* tls, ManagementPacketHeader header);
int handleLastQuarantineIdPacket(SSL* tls, ManagementPacketHeader header);
// 5005, 5053, 5106: int32 after-id and int32 count in, the records out.
int handleReportListPacket(SSL* tls, ManagementPacketHeader header);
