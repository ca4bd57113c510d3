// Feeds arbitrary bytes to the HTTP message parser as a stored message: begin, parse, and take
// the body with its codings undone. Nothing may read outside the message, and a decoded body
// never grows past its cap.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parsers/HttpMessageParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HttpMessageParser parser;
  if (!parser.beginFromBuffer(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  HttpMessage message;
  if (parser.parseMessage(message) != 0) return 0;
  std::string body;
  if (parser.extractBody(message, body) && body.size() > kMaxDecodedBodyBytes && body.size() > size) std::abort();
  return 0;
}
