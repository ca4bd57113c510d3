#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "parsers/MessageTokenQueue.h"

// A stored HTTP message (request or response): start line, header section and a body that comes
// back with its chunked transfer coding and its "gzip" or "deflate" content coding undone.
// The lexer keeps the message format's historical quirks on purpose (the first byte handed out
// is a space, the last byte of the input is never handed out by an ordinary rule, a bare LF after
// a header value arms the blank-line test); the scans and their tests depend on them.

struct HttpParameter {
  MessageToken name;
  MessageToken value;
};

struct HttpHeader {
  MessageToken name;
  MessageToken value;
  MessageToken subValue;
  std::vector<HttpParameter> parameters;
};

struct HttpMessage {
  MessageToken startLine;
  std::string messageType;  // "response" or "request"
  MessageToken contentType;
  MessageToken contentSubtype;
  MessageToken contentEncoding;
  MessageToken transferEncoding;
  std::vector<HttpParameter> contentTypeParameters;
  std::vector<HttpHeader> headers;
};

// Messages are indexed with a 32-bit signed position, so this is the longest message read; one
// of 2 GiB or more is refused.
inline constexpr std::uint64_t kMaxMessageBytes = 0x7FFFFFFFu;
// A compressed body never grows past this; a longer one is cut here, so a small bomb can't take
// the daemon's memory and the first part of a large body is still scanned.
inline constexpr std::size_t kMaxDecodedBodyBytes = 50u << 20;

// Reads a whole message file; false when it can't be opened or read, or is longer than
// kMaxMessageBytes.
bool readMessageFile(const std::string& path, std::string& out);

// The byte source both message lexers read through: advance() hands out the lookahead and loads
// the next byte, so the input counts as exhausted once its final byte sits in the lookahead.
// Reads after the end hand out a zero and never touch memory outside the message.
class HttpByteSource {
 public:
  void reset(const std::string* data) {
    data_ = data;
    pos_ = 0;
    lookahead_ = ' ';
    lookaheadReal_ = false;
  }
  unsigned char advance() {
    const unsigned char out = lookahead_;
    if (pos_ < size()) {
      lookahead_ = static_cast<unsigned char>((*data_)[pos_++]);
      lookaheadReal_ = true;
    } else {
      lookahead_ = 0;
      lookaheadReal_ = false;
    }
    return out;
  }
  bool atEnd() const { return pos_ >= size(); }
  unsigned char lookahead() const { return lookahead_; }
  // True while the lookahead holds a byte of the message rather than the after-end filler.
  bool lookaheadReal() const { return lookaheadReal_; }
  // Index in the message of the lookahead byte (valid while lookaheadReal()).
  std::size_t lookaheadIndex() const { return pos_ - 1; }
  // Makes the byte at index the lookahead again, so the next advance() hands it out.
  void rewindTo(std::size_t index) {
    lookahead_ = static_cast<unsigned char>((*data_)[index]);
    lookaheadReal_ = true;
    pos_ = index + 1;
  }
  // Puts a byte that was handed out back in front of the lookahead (the lookahead must be real).
  void handBack() { rewindTo(pos_ - 2); }
  const std::string& data() const { return *data_; }
  std::size_t size() const { return data_ ? data_->size() : 0; }

 private:
  const std::string* data_ = nullptr;
  std::size_t pos_ = 0;
  unsigned char lookahead_ = ' ';
  bool lookaheadReal_ = false;
};

class HttpMessageParser {
 public:
  // Reads the whole file and fills the token queue; false when the file can't be read or holds
  // fewer than two tokens. Called once, before anything else.
  bool begin(const std::string& path);
  // The same on bytes already in memory (tests, fuzzing).
  bool beginFromBuffer(std::string bytes);

  // 0: start line and headers parsed, a body follows; 1: not an HTTP message or a malformed
  // header line; 2: parsed, but the input ends without a body.
  int32_t parseMessage(HttpMessage& message);
  // The body with its codings undone; false (body untouched) when there is none or a coding
  // fails. Called once, after parseMessage returned 0.
  bool extractBody(const HttpMessage& message, std::string& body);

  MessageToken nextToken();
  MessageToken lexToken();
  unsigned char advance() { return source_.advance(); }
  bool atEnd() const { return source_.atEnd(); }

  // Undoes the chunked transfer coding in place. Malformed framing ends the decoding with what
  // was collected; never fails.
  static bool decodeChunked(std::string& body);
  // Inflates a gzip stream. A damaged stream yields what was produced before the damage; the
  // output stops at kMaxDecodedBodyBytes. False only when the inflater can't be set up or shut.
  static bool decodeGzip(const std::string& in, std::string& out, int32_t& length);
  // Inflates a zlib-wrapped deflate stream in place; false when it is damaged or incomplete.
  static bool decodeDeflate(std::string& body);
  static int32_t hexDigitValue(unsigned char byte);

 private:
  bool prime();
  MessageToken splitParameter(unsigned char c, MessageToken token);
  void parameterLoop(std::vector<HttpParameter>& into);
  // The front of the queue and the entry after it; an empty token when the queue is short.
  const MessageToken& peek() const;
  const MessageToken& second() const;
  MessageToken endOfInput(MessageToken token);
  void endSplit();

  std::string data_;
  HttpByteSource source_;
  bool pendingLineFeed_ = false;
  bool parameterMode_ = false;
  int32_t parameterState_ = -1;
  std::string lexState_;
  MessageToken lastToken_;
  MessageTokenQueue tokens_;
};

// Membership tests of the four HTTP header-name tables: 1 when the name equals an entry exactly
// (case-sensitive), else 0.
int32_t isGeneralHeader(const std::string& name);
int32_t isRequestHeader(const std::string& name);
int32_t isResponseHeader(const std::string& name);
int32_t isEntityHeader(const std::string& name);
