#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The scanner's content-parser slots for stored HTTP messages and mail.

// 0 with the message body (empty for a request); 1 when the file can't be read, isn't an HTTP
// message, has no body, or its body can't be decoded.
int httpMessageBodyStage(const std::string& path, std::string& body);

// 0 with the data of every part in order (attachments decoded, other parts as they stand); 1
// when the file can't be read or declares no boundary. The walk ends at a part whose headers
// can't be parsed, at the end of the message or when stop is raised.
int mimePartsStage(const std::string& path, const std::atomic<int32_t>& stop, std::vector<std::string>& parts);
