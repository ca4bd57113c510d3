#include "parsers/MimeMessageParser.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kHeader = "TOKEN_HEADER";
constexpr std::string_view kBoundaryWord = "TOKEN_BOUNDARY";
constexpr std::string_view kBound = "TOKEN_BOUND";
constexpr std::string_view kString = "TOKEN_STRING";
constexpr std::string_view kId = "TOKEN_ID";
constexpr std::string_view kOther = "TOKEN_OTHER";
constexpr std::string_view kColon = "TOKEN_:";
constexpr std::string_view kSemicolon = "TOKEN_;";
constexpr std::string_view kSlash = "TOKEN_/";
constexpr std::string_view kEquals = "TOKEN_=";
constexpr std::string_view kData = "TOKEN_DATA";
constexpr std::string_view kStartBound = "TOKEN_startBOUND";
constexpr std::string_view kEndBound = "TOKEN_endBOUND";
constexpr std::string_view kEof = "TOKEN_EOF";
constexpr std::string_view kError = "TOKEN_ERROR";
constexpr std::string_view kBlankLine = "TOKEN_BlankLine";

bool isBlank(unsigned char c) { return static_cast<signed char>(c) <= 0x20; }

constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  return t;
}();

bool isWordByte(unsigned char c) { return kWordBytes[c]; }

bool isHeaderName(std::string_view word) {
  using namespace std::string_view_literals;
  if (word.size() < 10 || word[0] != 'C') return false;
  return word == "Content-Type"sv || word == "Content-Transfer-Encoding"sv || word == "Content-Description"sv ||
         word == "Content-ID"sv || word == "Content-Location"sv || word == "Content-Disposition"sv;
}

const std::size_t kNotFound = static_cast<std::size_t>(-1);

// First index at or after from where needle starts inside data, or kNotFound.
std::size_t findFrom(const std::string& data, std::size_t from, const std::string& needle) {
  if (from > data.size() || needle.size() > data.size() - from) return kNotFound;
  const void* hit = ::memmem(data.data() + from, data.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data.data()) : kNotFound;
}

// Fills out with the length bytes at text. A large buffer asks for huge pages before its first
// touch: a fault for every 4 KiB of fresh memory otherwise costs more than the decoding.
void copyLargeText(std::string& out, const char* text, std::size_t length) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (length >= 2 * kHugePage) {
    out.clear();
    out.reserve(length);
    const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + length) & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  out.assign(text, length);
}

}  // namespace

// The token kinds after which a blank line switches the lexer to part data.
void MimeMessageParser::remember(const MessageToken& token) {
  lastOpensData_ = token.kind == kHeader || token.kind == kBound || token.kind == kString || token.kind == kId;
}

bool MimeMessageParser::begin(const std::string& path) {
  std::string bytes;
  if (!readMessageFile(path, bytes)) {
    parts_.clear();
    data_.clear();
    tokens_.clear();
    return false;
  }
  return beginFromBuffer(std::move(bytes));
}

bool MimeMessageParser::beginFromBuffer(std::string bytes) {
  lexState_ = LexState::Empty;
  lastOpensData_ = false;
  parts_.clear();
  firstBoundary_ = true;
  boundaryStack_.clear();
  currentBoundary_.clear();
  boundaryChanged_ = false;
  tokens_.clear();
  data_ = std::move(bytes);
  if (data_.size() > kMaxMessageBytes) data_.clear();
  source_.reset(&data_);
  if (!prime()) return false;
  return findFirstBoundary();
}

bool MimeMessageParser::prime() {
  return tokens_.prime([this](MessageToken& token) { lexDeferred(token); });
}

const MessageToken& MimeMessageParser::peek() const { return tokens_.peek(); }

std::string_view MimeMessageParser::peekText() const {
  const MessageToken& token = peek();
  if (token.textLength == 0) return token.text;
  return std::string_view(data_).substr(token.textFrom, token.textLength);
}

void MimeMessageParser::fetchText(MessageToken& token) const {
  if (token.textLength == 0) return;
  token.text.assign(data_, token.textFrom, token.textLength);
  token.textLength = 0;
}

MessageToken MimeMessageParser::takeToken() {
  return tokens_.next([this](MessageToken& token) { lexDeferred(token); });
}

void MimeMessageParser::skipToken() {
  tokens_.skip([this](MessageToken& token) { lexDeferred(token); });
}

MessageToken MimeMessageParser::nextToken() {
  MessageToken token = takeToken();
  fetchText(token);
  return token;
}

MessageToken MimeMessageParser::lexToken() {
  MessageToken token;
  lexDeferred(token);
  fetchText(token);
  return token;
}

const std::string& MimeMessageParser::makeBoundaryStrings() {
  // The boundary string only changes with the stack, and this runs for every data token.
  if (!boundaryChanged_) return currentBoundary_;
  boundaryChanged_ = false;
  if (boundaryStack_.empty())
    currentBoundary_.clear();
  else
    currentBoundary_ = "--" + boundaryStack_.back();
  return currentBoundary_;
}

void MimeMessageParser::pushBoundary(std::string value) {
  if (value.size() > kMaxMimeBoundaryBytes) value.resize(kMaxMimeBoundaryBytes);
  boundaryStack_.push_back(std::move(value));
  boundaryChanged_ = true;
}

bool MimeMessageParser::findFirstBoundary() {
  skipToken();
  while (peek().kind != kBoundaryWord && !atEnd()) skipToken();
  if (atEnd()) {
    firstBoundary_ = false;
    return false;
  }
  skipToken();
  if (takeToken().kind != kEquals) {
    firstBoundary_ = false;
    return false;
  }
  // Lexing the value pushed it onto the boundary stack.
  skipToken();
  makeBoundaryStrings();
  while (peekText() != currentBoundary_ && !atEnd()) skipToken();
  firstBoundary_ = false;
  return true;
}

void MimeMessageParser::endOfInput(MessageToken& token, bool rememberIt) {
  token.kind = kEof;
  token.text.clear();
  if (rememberIt) remember(token);
}

void MimeMessageParser::lexDeferred(MessageToken& token) {
  // The token is a slot of the queue, reused.
  token.kind = {};
  token.text.clear();
  token.textFrom = 0;
  token.textLength = 0;
  if (tokens_.primed() && tokens_.empty()) {
    token.kind = kError;
    return;
  }
  unsigned char c = advance();
  if (atEnd()) {
    endOfInput(token, true);
    return;
  }

  while (isBlank(c)) {
    // Only CR LF CR LF makes a blank line.
    if (c == '\r' && source_.lookahead() == '\n') {
      advance();
      if (source_.lookahead() == '\r') {
        advance();
        if (source_.lookahead() == '\n') {
          advance();
          token.kind = kBlankLine;
          if (lastOpensData_) lexState_ = LexState::Data;
        }
      }
    }
    c = advance();
    if (atEnd()) {
      endOfInput(token, true);
      return;
    }
  }

  if (lexState_ == LexState::Data) {
    dataRun(token);
    return;
  }
  if ((lexState_ == LexState::Bound && c != '=' && c != '"') || lexState_ == LexState::FirstStartBound) {
    runRule(token);
    return;
  }

  if (c == ':' || c == ';' || c == '/' || c == '=') {
    token.kind = c == ':' ? kColon : c == ';' ? kSemicolon : c == '/' ? kSlash : kEquals;
    token.text.assign(1, static_cast<char>(c));
    return;
  }

  if (c == '"') {
    token.text.assign(1, '"');
    if (source_.lookahead() != '"') {
      for (;;) {
        if (atEnd()) {
          endOfInput(token, true);
          return;
        }
        const unsigned char b = advance();
        token.text += static_cast<char>(b);
        if (b == '"') break;
      }
    }
    if (lexState_ == LexState::Bound) {
      token.kind = kBound;
      // An empty quoted value ends at its first quote and declares an empty boundary.
      pushBoundary(token.text.size() >= 2 ? token.text.substr(1, token.text.size() - 2) : std::string());
      makeBoundaryStrings();
      lexState_ = firstBoundary_ ? LexState::FirstStartBound : LexState::StartBound;
    } else {
      token.kind = kString;
    }
    remember(token);
    return;
  }

  if (c == '<') {
    token.text.assign(1, '<');
    for (;;) {
      if (atEnd()) {
        endOfInput(token, true);
        return;
      }
      const unsigned char b = advance();
      token.text += static_cast<char>(b);
      if (b == '>') break;
    }
    token.kind = kId;
    remember(token);
    return;
  }

  if (isWordByte(c)) {
    // The word takes the lookahead while it is a word byte and not the message's last byte. It
    // starts with the byte just handed out and stays in the message until it is taken.
    const std::size_t from = source_.lookaheadIndex();
    std::size_t to = from;
    const std::size_t last = data_.size() - 1;
    while (to < last && isWordByte(static_cast<unsigned char>(data_[to]))) ++to;
    token.textFrom = from - 1;
    token.textLength = 1 + to - from;
    const std::string_view word(data_.data() + token.textFrom, token.textLength);
    source_.rewindTo(to);
    if (word == "boundary") {
      token.kind = kBoundaryWord;
      lexState_ = LexState::Bound;
      remember(token);
    } else if (isHeaderName(word)) {
      token.kind = kHeader;
      remember(token);
    } else {
      token.kind = kOther;
    }
    return;
  }

  if (firstBoundary_) {
    // The byte just handed out, left in the message like a word.
    token.kind = kOther;
    token.textFrom = source_.lookaheadIndex() - 1;
    token.textLength = 1;
  } else {
    token.kind = kError;
    token.text.clear();
  }
  return;
}

// An unquoted boundary value or a line of the preamble in front of the first boundary: the bytes
// up to the next CR LF. The token starts with the byte just handed out; the CR after it is
// consumed with the token.
void MimeMessageParser::runRule(MessageToken& token) {
  makeBoundaryStrings();
  const std::size_t start = source_.lookaheadIndex() - 1;
  const std::size_t lineEnd = findFrom(data_, start + 1, "\r\n");
  // The byte after the token has to be handed out with the LF behind it still unread.
  if (lineEnd == kNotFound || lineEnd + 2 >= data_.size()) {
    source_.rewindTo(data_.size() - 1);
    endOfInput(token, false);
    return;
  }
  const std::string_view line(data_.data() + start, lineEnd - start);
  source_.rewindTo(lineEnd + 1);
  if (lexState_ == LexState::Bound) {
    token.kind = kBound;
    pushBoundary(std::string(line));
    lexState_ = LexState::Empty;
  } else if (lexState_ == LexState::FirstStartBound && line == currentBoundary_) {
    token.kind = kStartBound;
    lexState_ = LexState::Header;
  }
  token.textFrom = start;
  token.textLength = line.size();
  makeBoundaryStrings();
  remember(token);
}

// Part data or a boundary line. A token that begins with the current boundary is a boundary
// line (whatever follows it on the line); otherwise the data runs up to the next place the
// boundary shows up, the line end in front of it staying in the data. Data that the input ends
// in is dropped. The search is one linear pass, however long the boundary.
void MimeMessageParser::dataRun(MessageToken& token) {
  const std::string& boundary = makeBoundaryStrings();
  const std::size_t length = boundary.size();
  const std::size_t start = source_.lookaheadIndex() - 1;
  const std::size_t size = data_.size();
  // Every byte collected is followed by one handed out and one in the lookahead before the input
  // runs out; a run that can't have them is cut by the end of the input.
  if (length == 0 || start + length + 2 >= size) {
    source_.rewindTo(size - 1);
    endOfInput(token, false);
    return;
  }
  if (data_.compare(start, length, boundary) == 0) {
    // The boundary line's text is the boundary as it stands in the message, with the "--" that
    // closes it.
    token.textFrom = start;
    token.textLength = length;
    source_.rewindTo(start + length + 1);
    if (data_[start + length] == '-' && data_[start + length + 1] == '-') {
      token.textLength += 2;
      advance();
      token.kind = kEndBound;
      boundaryStack_.pop_back();
      boundaryChanged_ = true;
      makeBoundaryStrings();
    } else {
      token.kind = kStartBound;
      lexState_ = LexState::Header;
    }
    return;
  }
  const std::size_t found = findFrom(data_, start + 1, boundary);
  if (found == kNotFound || found + length + 2 >= size) {
    source_.rewindTo(size - 1);
    endOfInput(token, false);
    return;
  }
  token.kind = kData;
  token.textFrom = start;
  token.textLength = found - start;
  source_.rewindTo(found);
  makeBoundaryStrings();
  remember(token);
}

bool MimeMessageParser::parsePartHeaders(MimePartHeaders& headers) {
  MimePartHeaders h;
  MessageToken t;
  auto take = [&]() -> const MessageToken& {
    t = nextToken();
    return t;
  };
  auto takeThree = [&](std::string* first) -> const std::string& {
    take();
    if (first) *first = t.text;
    take();
    take();
    return t.text;
  };
  auto peekIs = [&](std::initializer_list<std::string_view> kinds) {
    for (const std::string_view kind : kinds)
      if (peek().kind == kind) return true;
    return false;
  };

  while (t.kind != kEof) {
    // Only the peeked token's text is needed here; it may be a whole part's data, so it isn't
    // copied.
    const std::string_view name = peekText();
    t.kind = peek().kind;
    if (name == "Content-Type") {
      h.contentType = takeThree(nullptr);
      take();
      h.contentSubtype = take().text;
      if (peek().kind == kSemicolon) {
        take();
        for (;;) {
          if (peekIs({kHeader, kStartBound, kData})) break;
          if (peek().kind == kEof) return false;
          MimeParameter parameter;
          parameter.value = takeThree(&parameter.name);
          h.parameters.push_back(std::move(parameter));
          if (peek().kind == kSemicolon) {
            take();
            continue;
          }
          while (!peekIs({kHeader, kStartBound, kEndBound, kData})) {
            // Cut off here: the part keeps no headers at all.
            if (peek().kind == kEof) return true;
            take();
          }
        }
      }
    } else if (name == "Content-Transfer-Encoding") {
      h.contentTransferEncoding = takeThree(nullptr);
    } else if (name == "Content-Description") {
      h.contentDescription = takeThree(nullptr);
    } else if (name == "Content-Id") {
      // The lexer knows this header as "Content-ID", so a part naming it that way ends here.
      h.contentId = takeThree(nullptr);
    } else if (name == "Content-Location") {
      h.contentLocation = takeThree(nullptr);
    } else if (name == "Content-Disposition") {
      h.contentDisposition = takeThree(nullptr);
      if (peek().kind == kSemicolon) take();
      for (;;) {
        if (peekIs({kHeader, kStartBound, kData})) break;
        if (peek().kind == kEof) return false;
        MimeParameter parameter;
        parameter.value = takeThree(&parameter.name);
        h.dispositionParameters.push_back(std::move(parameter));
        if (peek().kind != kSemicolon) break;
        take();
      }
    } else {
      headers = std::move(h);
      return true;
    }
  }
  return false;
}

int32_t MimeMessageParser::extractParts(MimePart& part) {
  while (peek().kind != kStartBound) {
    if (peek().kind == kEof) return 2;
    skipToken();
  }
  part.data.clear();
  const MessageToken start = takeToken();
  if (start.kind != kStartBound || !parsePartHeaders(part)) return 0;
  const std::string_view followingKind = peek().kind;
  if (followingKind == kData) {
    MessageToken data = takeToken();
    // Data still in the message is decoded where it lies (the lexer never reads those bytes
    // again) and copied out once, already decoded.
    char* text = data.textLength != 0 ? data_.data() + data.textFrom : data.text.data();
    std::size_t length = data.textLength != 0 ? data.textLength : data.text.size();
    if (part.contentDisposition == "attachment") {
      if (part.contentTransferEncoding == "base64")
        length = mimeBase64DecodeFilteredInPlace(text, length);
      else if (part.contentTransferEncoding == "quoted-printable")
        length = decodeQuotedPrintableInPlace(text, length);
    }
    copyLargeText(part.data, text, length);
  }
  // Room for a usual message's parts at once, rather than moving every header string at each
  // growth.
  if (parts_.capacity() == 0) parts_.reserve(8);
  MimePart& kept = parts_.emplace_back();
  static_cast<MimePartHeaders&>(kept) = part;
  copyLargeText(kept.data, part.data.data(), part.data.size());
  // A part without data directly followed by the closing boundary.
  if (followingKind == kEndBound) takeToken();
  return 1;
}
