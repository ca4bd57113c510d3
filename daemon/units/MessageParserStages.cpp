/*
 * Runs a stored file through the HTTP or the MIME parser and hands its content back as plain
 * strings.
 */
#include "units/MessageParserStages.h"

#include "parsers/HttpMessageParser.h"
#include "parsers/MimeMessageParser.h"

int httpMessageBodyStage(const std::string& path, std::string& body) {
  HttpMessageParser parser;
  if (!parser.begin(path)) return 1;
  HttpMessage message;
  if (parser.parseMessage(message) != 0) return 1;
  if (message.messageType != "response") {
    body.clear();
    return 0;
  }
  return parser.extractBody(message, body) ? 0 : 1;
}

int mimePartsStage(const std::string& path, const std::atomic<int32_t>& stop, std::vector<std::string>& parts) {
  MimeMessageParser parser;
  if (!parser.begin(path)) return 1;
  for (;;) {
    MimePart part;
    const int32_t result = parser.extractParts(part);
    // Stop is tested after each extraction, so parts gathered before it was raised are still
    // handed over below.
    if (result == 0 || result == 2 || stop.load() != 0) break;
  }
  // Appends, so strings already in parts stay in front.
  for (MimePart& part : parser.takeParts()) parts.push_back(std::move(part.data));
  return 0;
}
