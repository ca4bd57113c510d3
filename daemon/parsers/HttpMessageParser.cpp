/*
 * Splits an HTTP message into tokens and builds the start line, headers and body from them. begin
 * or beginFromBuffer loads the bytes and primes a token queue, parseMessage takes tokens up to the
 * body, and extractBody takes the body token and undoes the coding the headers named, so the calls
 * must come in that order. Tokens are lexed ahead of the parser, so what may come next is kept in
 * lexer state shared by lexToken and splitParameter, never set by the parser. The functions at the
 * end sort header names into classes.
 */
#include "parsers/HttpMessageParser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Token kinds. kHeader, kValue and kBody also serve as values of lexState_, where they name what
// the lexer expects next.
constexpr std::string_view kStatus = "TOKEN_STATUS";
constexpr std::string_view kHeader = "TOKEN_HEADER";
constexpr std::string_view kValue = "TOKEN_VALUE";
constexpr std::string_view kColon = "TOKEN_:";
constexpr std::string_view kSemicolon = "TOKEN_;";
constexpr std::string_view kEquals = "TOKEN_=";
constexpr std::string_view kType = "TOKEN_TYPE";
constexpr std::string_view kSubType = "TOKEN_subTYPE";
constexpr std::string_view kParameterName = "TOKEN_pName";
constexpr std::string_view kParameterValue = "TOKEN_pValue";
constexpr std::string_view kBody = "TOKEN_BODY";
constexpr std::string_view kEof = "TOKEN_EOF";
constexpr std::string_view kError = "TOKEN_ERROR";
constexpr std::string_view kBlankLine = "TOKEN_BlankLine";

// Controls, the space and every byte from 0x80 up count as blanks: the historical lexer read
// bytes as signed characters.
bool isBlank(unsigned char c) { return static_cast<signed char>(c) <= 0x20; }

// Closes the descriptor on every way out of the reader. Copying is disabled because two owners
// would close the same number twice; a failed open leaves -1, which is not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Reads the whole file into out. Every failure returns false with out empty, so a partial message
// is never handed on.
bool readMessageFile(const std::string& path, std::string& out) {
  out.clear();
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  // The size comes from seeking, so something that can't seek, such as a pipe, is refused. It is
  // checked against the limit before any memory is claimed for it.
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0 || static_cast<std::uint64_t>(end) > kMaxMessageBytes || ::lseek(fd.get(), 0, SEEK_SET) != 0)
    return false;
  out.resize(static_cast<std::size_t>(end));
  std::size_t have = 0;
  // read may deliver less than asked for, so it is repeated until the measured size is reached.
  // Bytes added to the file after the measurement are not read.
  while (have < out.size()) {
    const ssize_t got = ::read(fd.get(), out.data() + have, out.size() - have);
    if (got < 0) {
      // A signal interrupted the call before any data came; the same read is tried again.
      if (errno == EINTR) continue;
      out.clear();
      return false;
    }
    if (got == 0) break;  // the file shrank while being read: keep what is there
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  return true;
}

bool HttpMessageParser::begin(const std::string& path) {
  std::string bytes;
  if (!readMessageFile(path, bytes)) {
    // The previous message is dropped too, so a failed begin doesn't leave its bytes and tokens
    // behind.
    data_.clear();
    tokens_.clear();
    return false;
  }
  return beginFromBuffer(std::move(bytes));
}

// Takes the message from memory and restarts the lexer. All state has to be reset before prime,
// because priming already lexes tokens with it.
bool HttpMessageParser::beginFromBuffer(std::string bytes) {
  pendingLineFeed_ = false;
  lexState_.clear();
  parameterState_ = -1;
  parameterMode_ = false;
  lastToken_ = {};
  tokens_.clear();
  data_ = std::move(bytes);
  // A buffer over the limit is treated as an empty message.
  if (data_.size() > kMaxMessageBytes) data_.clear();
  // The source is given the address of data_, so it is reset only once data_ has its final
  // content.
  source_.reset(&data_);
  return prime();
}

bool HttpMessageParser::prime() {
  return tokens_.prime([this] { return lexToken(); });
}

const MessageToken& HttpMessageParser::peek() const { return tokens_.peek(); }

const MessageToken& HttpMessageParser::second() const { return tokens_.second(); }

MessageToken HttpMessageParser::nextToken() {
  return tokens_.next([this] { return lexToken(); });
}

// Drops any text gathered so far, so an end token is always empty.
MessageToken HttpMessageParser::endOfInput(MessageToken token) {
  token.kind = kEof;
  token.text.clear();
  lastToken_ = token;
  return token;
}

// Leaves the parameter splitting of a Content-Type or Cookie value; the next token is a header
// name again.
void HttpMessageParser::endSplit() {
  lexState_ = kHeader;
  parameterMode_ = false;
  parameterState_ = -1;
}

// Lexes one token: skips blanks while watching for the blank line that opens the body, then
// chooses by state. The order of the tests matters: parameter splitting and the body come before
// the single-character tokens, since ':' , ';' and '=' mean something else there.
MessageToken HttpMessageParser::lexToken() {
  MessageToken token;
  if (tokens_.primed() && tokens_.empty()) {
    token.kind = kError;
    return token;
  }
  unsigned char c = advance();
  if (atEnd()) return endOfInput(std::move(token));

  while (isBlank(c)) {
    // A blank right after "=" is the parameter's whole value.
    if (parameterMode_ && parameterState_ == 6) break;
    // Blanks at the start of the body are content and must not be skipped.
    if (lexState_ == kBody) break;
    // CR LF counts as one line end, and both bytes are consumed here.
    bool lineEnd = c == '\n';
    if (c == '\r' && advance() == '\n') {
      c = '\n';
      lineEnd = true;
    }
    if (lineEnd) {
      bool blankLine = false;
      // In "A: b" CR LF CR LF the value has taken the first CR, so this call starts at the first
      // LF and finds the second pair ahead: that is the blank line.
      if (source_.lookahead() == '\r') {
        advance();
        if (source_.lookahead() == '\n') {
          advance();
          blankLine = true;
        }
      } else if (pendingLineFeed_) {
        // The previous value ended with a bare LF, so this LF closes the header section.
        pendingLineFeed_ = false;
        blankLine = true;
      }
      if (blankLine) {
        token.kind = kBlankLine;
        // Only a header name or the end of input sets lastToken_, so blank lines before the first
        // header don't open the body.
        if (lastToken_.kind == kHeader) lexState_ = kBody;
      }
    }
    c = advance();
    if (atEnd()) return endOfInput(std::move(token));
  }

  if (!tokens_.primed() && lexState_.empty()) {
    // The start line. It has no end-of-input test of its own, so it stops at the message's end.
    for (;;) {
      token.text += static_cast<char>(c);
      if (!source_.lookaheadReal()) break;
      c = advance();
      if (c == '\n') break;
      if (c == '\r' && source_.lookahead() == '\n') break;
    }
    token.kind = kStatus;
    lexState_ = kHeader;
    return token;
  }

  // The splitter also handles the ':' after the name, which is why this comes before the test for
  // separators.
  if (parameterMode_) return splitParameter(c, std::move(token));

  if (lexState_ == kBody) {
    // Everything left, the byte in the lookahead included; the message stays exhausted.
    const std::size_t from = source_.lookaheadIndex();
    token.text.reserve(1 + data_.size() - from);
    token.text += static_cast<char>(c);
    token.text.append(data_, from, std::string::npos);
    source_.rewindTo(data_.size() - 1);
    token.kind = kBody;
    return token;
  }

  // lexState_ stays as it is: after a header name the ':' is returned here and the next call still
  // expects a value.
  if (c == ':' || c == ';' || c == '=') {
    token.kind = c == ':' ? kColon : c == ';' ? kSemicolon : kEquals;
    token.text.assign(1, static_cast<char>(c));
    return token;
  }

  // Separators are tested only on a token's first byte, so "Host: a:80" gives the single value
  // "a:80". Blanks before the value are skipped, those after it are kept.
  if (lexState_ == kValue) {
    for (;;) {
      if (atEnd()) break;
      token.text += static_cast<char>(c);
      c = advance();
      if (c == '\n') {
        // This LF is consumed with the value, so the next call couldn't see it; the flag carries
        // it over to the blank-line test.
        pendingLineFeed_ = true;
        break;
      }
      // The CR is consumed but not stored, and the LF stays ahead as the line end the next call
      // starts with.
      if (c == '\r' && source_.lookahead() == '\n') break;
    }
    token.kind = kValue;
    lexState_ = kHeader;
    return token;
  }

  if (lexState_ == kHeader) {
    // A name runs to the next ':' across blanks and line ends; the ':' stays in the lookahead.
    token.text += static_cast<char>(c);
    while (!atEnd() && source_.lookahead() != ':') token.text += static_cast<char>(advance());
    // The comparison is exact, including case. The lexer switches mode itself because the parser
    // sees this name only after later tokens have been lexed.
    if (token.text == "Content-Type" || token.text == "Cookie") parameterMode_ = true;
    token.kind = kHeader;
    lexState_ = kValue;
    lastToken_ = token;
    return token;
  }
  return token;
}

// Splits a "Content-Type" or "Cookie" value into type, subtype and name=value parameters; the
// state carries over from one token to the next.
MessageToken HttpMessageParser::splitParameter(unsigned char c, MessageToken token) {
  // "Content-Type: text/html; charset=utf-8" comes out as ":", "text", "/", "html", ";",
  // "charset", "=" and "utf-8", one per call, with the states going from -1 through 0, 1, 2, 3, 4,
  // 5 and 6.
  while (!atEnd()) {
    token.text += static_cast<char>(c);
    // Separators are recognised by c, which is already in the token. Names and values end by
    // looking at next, so the separator stays ahead for the following call.
    const unsigned char next = source_.lookahead();
    switch (parameterState_) {
      case -1:
        if (c == ':') {
          // The separators returned from this function get no kind, so the parser compares their
          // text instead.
          parameterState_ = 0;
          return token;
        }
        break;
      case 0:
        // '/' follows a media type and '=' a cookie's name; both share the states from here on.
        if (next == '=' || next == '/') {
          token.kind = kType;
          parameterState_ = 1;
          return token;
        }
        break;
      case 1:
        if (c == '=' || c == '/') {
          parameterState_ = 2;
          return token;
        }
        break;
      case 2:
        if (c == ';') {
          // An empty subtype: the ';' starts the next token.
          token.text.clear();
          source_.handBack();
          parameterState_ = 3;
          return token;
        }
        // '=' is not tested here or in state 6, so a value such as "YQ==" stays whole.
        token.kind = kSubType;
        if (next == ';') {
          parameterState_ = 3;
          return token;
        }
        if (isBlank(next)) {
          endSplit();
          return token;
        }
        break;
      case 3:
        if (c == ';') {
          parameterState_ = 4;
          return token;
        }
        if (isBlank(c)) {
          endSplit();
          return token;
        }
        break;
      case 4:
        token.kind = kParameterName;
        if (next == '=') {
          parameterState_ = 5;
          return token;
        }
        break;
      case 5:
        if (c == '=') {
          parameterState_ = 6;
          return token;
        }
        break;
      case 6:
        token.kind = kParameterValue;
        if (c == ';') {
          // An empty value: the ';' starts the next token.
          token.text.clear();
          source_.handBack();
          parameterState_ = 3;
          return token;
        }
        if (isBlank(next) || next == ';' || isBlank(c)) {
          // A ';' means another parameter follows; any other end returns to header names.
          if (next == ';')
            parameterState_ = 3;
          else
            endSplit();
          return token;
        }
        break;
      default:
        break;
    }
    c = advance();
  }
  return token;
}

// Takes each ";", name, "=" and value as one parameter, until something other than ";" is next.
void HttpMessageParser::parameterLoop(std::vector<HttpParameter>& into) {
  while (peek().text == ";") {
    nextToken();
    HttpParameter parameter;
    parameter.name = nextToken();
    nextToken();
    // With the body next the value is missing. It becomes empty, and the body token stays in the
    // queue for extractBody.
    if (peek().kind != kBody)
      parameter.value = nextToken();
    else
      parameter.value = {kParameterValue, {}};
    into.push_back(std::move(parameter));
  }
}

// Returns 0 when the body token is next, 1 when a token is not the expected one, and 2 when the
// message ends without a body. After a 1, message keeps the headers completed so far.
int32_t HttpMessageParser::parseMessage(HttpMessage& message) {
  MessageToken t = nextToken();
  if (t.kind != kStatus) return 1;
  message.startLine = t;
  message.messageType = t.text.compare(0, 4, "HTTP") == 0 ? "response" : "request";

  while (peek().kind != kBody && peek().kind != kEof) {
    HttpHeader header;
    t = nextToken();
    if (t.kind != kHeader) return 1;
    header.name = t;
    // The name has just been taken, so the queue holds ":" and then the value. second reads it
    // without consuming it, and the general branch below still stores the header as usual. If the
    // header is repeated, the last one counts.
    if (t.text == "Transfer-Encoding") message.transferEncoding = second();
    if (t.text == "Content-Encoding") message.contentEncoding = second();

    if (t.text == "Content-Type") {
      if (nextToken().text != ":") return 1;
      // The type, subtype and parameters go into message itself; the entry added to headers
      // carries only the name.
      message.contentType = nextToken();
      t = nextToken();
      if (t.text != "/" && t.text != "=") return 1;
      message.contentSubtype = nextToken();
      parameterLoop(message.contentTypeParameters);
    } else if (t.text == "Cookie") {
      if (nextToken().text != ":") return 1;
      // The first pair is kept in the header and the others in its parameters: "Cookie: a=1; b=2"
      // gives value "a", subValue "1" and one parameter b with value "2".
      header.value = nextToken();
      if (nextToken().text != "=") return 1;
      header.subValue = nextToken();
      parameterLoop(header.parameters);
    } else {
      if (nextToken().kind != kColon) return 1;
      t = nextToken();
      if (t.kind != kValue) return 1;
      header.value = std::move(t);
    }
    message.headers.push_back(std::move(header));
  }
  return peek().kind == kEof ? 2 : 0;
}

// Works after parseMessage has returned 0, when the body token is next. On any failure body is
// left unchanged. Codings are matched exactly, and a body with another coding is returned as it
// stands.
bool HttpMessageParser::extractBody(const HttpMessage& message, std::string& body) {
  MessageToken t = nextToken();
  if (t.kind != kBody) return false;
  std::string b = std::move(t.text);
  // De-chunking comes first, so a chunked compressed body is inflated once, as a whole.
  if (message.transferEncoding.text == "chunked" && !decodeChunked(b)) return false;
  const std::string& coding = message.contentEncoding.text;
  if (coding == "gzip") {
    std::string out;
    int32_t length = 0;
    if (!decodeGzip(b, out, length)) return false;
    b = std::move(out);
  } else if (coding == "chunked") {
    if (!decodeChunked(b)) return false;
  } else if (coding == "deflate") {
    if (!decodeDeflate(b)) return false;
  }
  body = std::move(b);
  return true;
}

// Gives 0 to 15 in either case, or -1, which decodeChunked takes as the end of the size digits.
// "1f4" yields 1, 15 and 4, which it adds up as 1, 31 and 500.
int32_t HttpMessageParser::hexDigitValue(unsigned char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  return -1;
}

namespace {

// The four tables are not exclusive: Content-Encoding is both a request and an entity header,
// Last-Modified both a response and an entity header. Cookie is in none of them, so all four tests
// return 0 for it.
const char* const kGeneralHeaders[] = {"Cache-Control",     "Connection", "Date", "Pragma", "Trailer",
                                       "Transfer-Encoding", "Upgrade",    "Via",  "Warning"};
const char* const kRequestHeaders[] = {"Accept",
                                       "Accept-Charset",
                                       "Accept-Encoding",
                                       "Accept-Language",
                                       "Authorization",
                                       "Content-Encoding",
                                       "Expect",
                                       "From",
                                       "Host",
                                       "If-Match",
                                       "If-Modified-Since",
                                       "If-None-Match",
                                       "If-Range",
                                       "If-Unmodified-Since",
                                       "Max-Forwards",
                                       "Proxy-Authorization",
                                       "Range",
                                       "Referer",
                                       "TE",
                                       "User-Agent"};
const char* const kResponseHeaders[] = {
    "Accept-Ranges",      "Age",         "ETag",   "Last-Modified", "Location",
    "Proxy-Authenticate", "Retry-After", "Server", "Vary",          "WWW-Authenticate"};
const char* const kEntityHeaders[] = {
    "Allow",       "Content-Encoding", "Content-Language", "Content-Length", "Content-Location",
    "Content-MD5", "Content-Range",    "Content-Type",     "Expires",        "Last-Modified"};

// The array is taken by reference so that its length is deduced and a table can grow without a
// count to update. Names must match exactly, including case.
template <std::size_t N>
int32_t inTable(const char* const (&table)[N], const std::string& name) {
  for (const char* entry : table)
    if (name == entry) return 1;
  return 0;
}

}  // namespace

int32_t isGeneralHeader(const std::string& name) { return inTable(kGeneralHeaders, name); }
int32_t isRequestHeader(const std::string& name) { return inTable(kRequestHeaders, name); }
int32_t isResponseHeader(const std::string& name) { return inTable(kResponseHeaders, name); }
int32_t isEntityHeader(const std::string& name) { return inTable(kEntityHeaders, name); }
