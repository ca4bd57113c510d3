// The lexical half of PdfParser: a one-byte lookahead cursor over the borrowed image and a small
// mode so that stream data are delivered as one located token instead of being tokenised.
#include <cstring>
#include <initializer_list>

#include "parsers/PdfParser.h"

namespace {

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;

bool isEol(uint8_t b) { return b == kCr || b == kLf; }
bool isDigit(uint8_t b) { return b >= '0' && b <= '9'; }
bool isLetter(uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }
// Whitespace as the syntax reads it: every byte at most 0x20 taken as signed, so 0x80-0xFF too.
bool isBlank(uint8_t b) { return static_cast<int8_t>(b) <= 0x20; }

// The range test comes first and also keeps out zero, which strchr would match against the list's
// terminator.
bool isRegular(uint8_t b) {
  if (b < 0x21 || b > 0x7E) return false;
  return std::strchr("%()[]{}/<>", b) == nullptr;
}

// The last bytes seen by a scan, with the count of all bytes it was given. The scans look back
// at most 20 bytes, so a long stream costs no memory.
class Tail {
 public:
  // total_ counts on past kSize and its remainder picks the slot, so the newest 32 bytes are kept.
  void push(uint8_t b) {
    bytes_[total_ % kSize] = b;
    ++total_;
  }
  uint64_t total() const { return total_; }
  // Byte k places before the last one (0 = the last); only for k < min(total, kSize).
  uint8_t back(uint64_t k) const { return bytes_[(total_ - 1 - k) % kSize]; }
  bool endsWith(const char* word) const {
    const uint64_t n = std::strlen(word);
    if (n > total_ || n > kSize) return false;
    for (uint64_t i = 0; i < n; ++i) {
      if (back(i) != static_cast<uint8_t>(word[n - 1 - i])) return false;
    }
    return true;
  }

 private:
  static constexpr uint64_t kSize = 32;
  uint8_t bytes_[kSize] = {};
  uint64_t total_ = 0;
};

// Without text the token's text stays as it is. lexString needs this, because it has already
// filled token.text.
PdfToken& make(PdfToken& token, PdfTokenKind kind, const char* text = nullptr) {
  token.kind = kind;
  if (text) token.text = text;
  return token;
}

}  // namespace

const char* pdfTokenKindName(PdfTokenKind kind) {
  switch (kind) {
    case PdfTokenKind::None:
      return "";
    case PdfTokenKind::Number:
      return "TOKEN_NUMBER";
    case PdfTokenKind::Name:
      return "TOKEN_NAME";
    case PdfTokenKind::String:
      return "TOKEN_STRING";
    case PdfTokenKind::HexString:
      return "TOKEN_HEXSTRING";
    case PdfTokenKind::ArrayOpen:
      return "TOKEN_[";
    case PdfTokenKind::ArrayClose:
      return "TOKEN_]";
    case PdfTokenKind::DictOpen:
      return "TOKEN_<<";
    case PdfTokenKind::DictClose:
      return "TOKEN_>>";
    case PdfTokenKind::Obj:
      return "TOKEN_OBJ";
    case PdfTokenKind::EndObj:
      return "TOKEN_ENDOBJ";
    case PdfTokenKind::Xref:
      return "TOKEN_XREF";
    case PdfTokenKind::Trailer:
      return "TOKEN_TRAILER";
    case PdfTokenKind::StartXref:
      return "TOKEN_STARTXREF";
    case PdfTokenKind::Stream:
      return "TOKEN_STREAM";
    case PdfTokenKind::True:
      return "TOKEN_TRUE";
    case PdfTokenKind::False:
      return "TOKEN_FALSE";
    case PdfTokenKind::Null:
      return "TOKEN_NULL";
    case PdfTokenKind::N:
      return "TOKEN_N";
    case PdfTokenKind::F:
      return "TOKEN_F";
    case PdfTokenKind::R:
      return "TOKEN_R";
    case PdfTokenKind::StreamChars:
      return "TOKEN_STREAMchars";
    case PdfTokenKind::EndStream:
      return "TOKEN_ENDSTREAM";
    case PdfTokenKind::Unknown:
      return "TOKEN_UNKNOWN";
    case PdfTokenKind::Error:
      return "TOKEN_ERROR";
    case PdfTokenKind::Eof:
      return "TOKEN_EOF";
  }
  return "";
}

// lookahead_ is the byte just before position_, and each call hands it out while loading the next
// one. The call that returns the last byte finds nothing to load, so it sets ended_ and puts 0 in
// the lookahead. A caller that tests ended_ first therefore leaves that last byte unused.
uint8_t PdfParser::readByte() {
  const uint8_t c = lookahead_;
  if (position_ + 1 > size_) ended_ = true;
  if (position_ < size_) {
    lookahead_ = buffer_[position_];
    ++position_;
  } else {
    lookahead_ = 0;
  }
  return c;
}

int PdfParser::hexDigitValue(uint8_t byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  return -1;
}

// Changes the caller's token in place and also returns a copy. lexNormal ignores the copy and
// relies on the change.
PdfToken PdfParser::endOfData(PdfToken& token) {
  mode_ = Mode::Eof;
  token.kind = PdfTokenKind::Eof;
  token.text.clear();
  token.value = 0;
  token.length = 0;
  return token;
}

// Takes one byte and hands over to the scanner for the current mode. The loop goes round again
// only after the header skip or a comment, each time with a fresh token.
PdfToken PdfParser::lexToken() {
  for (;;) {
    PdfToken token;
    if (windowFills_ != 0 && windowCount_ == 0) return make(token, PdfTokenKind::Error);
    if (atEnd() || ended_) {
      token.position = 0;
      return endOfData(token);
    }
    token.position = static_cast<int64_t>(position_) - 1;
    const uint8_t c = readByte();
    // A token after a premature end of data is still produced; every request after it ends.
    if (mode_ == Mode::Eof) ended_ = true;
    switch (mode_) {
      case Mode::FirstOfFile:
        mode_ = Mode::Normal;
        skipToHeader();
        continue;
      // The byte after the "stream" keyword is already consumed here, so lexStreamData starts one
      // byte further on.
      case Mode::Stream:
        return lexStreamData(token);
      case Mode::StreamChars:
        return lexAfterStream(token);
      default:
        if (lexNormal(token, c)) return token;
    }
  }
}

// Skips whatever precedes the header; the header counts only before the first 0xFF byte.
void PdfParser::skipToHeader() {
  Tail scratch;
  for (;;) {
    const uint8_t b = readByte();
    if (ended_) return;
    scratch.push(b);
    if (scratch.endsWith("%PDF-")) {
      // Six places back are five for the marker and one for the lookahead; readByte then loads the
      // '%' again and its stale result is dropped. The header line is later skipped as an ordinary
      // comment. The same pair of calls recurs wherever a scan gives bytes back.
      moveBack(6);
      readByte();
      return;
    }
    if (b == 0xFF) return;
  }
}

bool PdfParser::lexNormal(PdfToken& token, uint8_t c) {
  while (isBlank(c)) {
    if (ended_) break;
    // While the cursor advances, c sits at position_ - 2, so the token's start moves along with
    // the blanks skipped.
    if (token.position == static_cast<int64_t>(position_) - 2) ++token.position;
    c = readByte();
  }
  switch (c) {
    case '[':
      make(token, PdfTokenKind::ArrayOpen, "[");
      return true;
    case ']':
      make(token, PdfTokenKind::ArrayClose, "]");
      return true;
    case '%': {
      for (;;) {
        const uint8_t b = readByte();
        if (b == kLf || b == kCr || b == 0x00 || b == 0xFF || ended_) break;
      }
      // Takes the second byte of a CR LF pair. The false below then makes lexToken go on to the
      // next token.
      if (lookahead_ == kCr || lookahead_ == kLf || lookahead_ == 0xFF) readByte();
      if (atEnd()) {
        endOfData(token);
        return true;
      }
      return false;
    }
    case '(':
      lexString(token, c);
      return true;
    case '/':
      lexName(token);
      return true;
    case '<':
      if (lookahead_ == '<') {
        readByte();
        make(token, PdfTokenKind::DictOpen, "<<");
      } else {
        lexHexString(token);
      }
      return true;
    case '>':
      if (lookahead_ == '>') {
        readByte();
        make(token, PdfTokenKind::DictClose, ">>");
      } else {
        make(token, PdfTokenKind::Unknown);
      }
      return true;
    case '+':
    case '-': {
      const uint8_t first = readByte();
      if (atEnd()) {
        endOfData(token);
        return true;
      }
      lexNumber(token, first, c == '-');
      return true;
    }
    default:
      break;
  }
  if (isDigit(c)) {
    lexNumber(token, c, false);
  } else if (isLetter(c)) {
    lexKeyword(token, c);
  } else {
    make(token, PdfTokenKind::Unknown);
  }
  return true;
}

// On entry c is the opening bracket, which raises depth to 1. Brackets stay in the text, the outer
// pair included, and nested ones must balance, so "(a(b)c)" is one token. An escaped bracket is
// added without touching depth.
PdfToken PdfParser::lexString(PdfToken& token, uint8_t c) {
  std::string& text = token.text;
  int64_t depth = 0;
  for (;;) {
    if (ended_) return make(token, PdfTokenKind::String);
    if (c == '(') {
      text += static_cast<char>(c);
      ++depth;
    } else if (c == ')') {
      text += static_cast<char>(c);
      if (--depth == 0) return make(token, PdfTokenKind::String);
    } else if (c == '\\') {
      const uint8_t e = lookahead_;
      switch (e) {
        case 'n':
          readByte();
          text += '\n';
          break;
        case 'r':
          readByte();
          text += '\r';
          break;
        case 't':
          readByte();
          text += '\t';
          break;
        case 'b':
          readByte();
          text += '\b';
          break;
        case 'f':
          readByte();
          text += '\f';
          break;
        case '\\':
        case '(':
        case ')':
          readByte();
          text += static_cast<char>(e);
          break;
        // A backslash before a line feed joins two lines, so neither byte enters the text.
        case kLf:
          readByte();
          break;
        default:
          if (e >= '0' && e <= '7') {
            // Three bytes are read at once, in order because braces evaluate left to right, and
            // those that aren't octal digits go back. For "\53x" k is 2, the value 5 * 8 + 3 = 43
            // is '+', and moveBack(2) covers the 'x' and the lookahead. Larger values keep their
            // low eight bits, so \777 gives 0xFF.
            const uint8_t digits[3] = {readByte(), readByte(), readByte()};
            // readByte yields 0 past the end, so a zero among the three is taken as the end of the
            // data.
            if (digits[0] == 0 || digits[1] == 0 || digits[2] == 0) return endOfData(token);
            int k = 0;
            unsigned octal = 0;
            while (k < 3 && digits[k] >= '0' && digits[k] <= '7') octal = octal * 8 + (digits[k++] - '0');
            text += static_cast<char>(octal & 0xFF);
            moveBack(static_cast<uint64_t>(4 - k));
            readByte();
            if (atEnd()) return endOfData(token);
            c = readByte();
            if (atEnd()) return endOfData(token);
            continue;
          }
          // Any other escaped byte: the backslash is dropped and the byte read as usual.
          break;
      }
    } else {
      text += static_cast<char>(c);
    }
    c = readByte();
    if (atEnd()) return endOfData(token);
  }
}

// The slash stays in the text, which is the form applyPredictor compares its keys in. The blank or
// delimiter that ends the name is left in the lookahead for the next token.
PdfToken PdfParser::lexName(PdfToken& token) {
  token.text = "/";
  while (isRegular(lookahead_)) {
    const uint8_t b = readByte();
    if (b == '#') {
      const uint8_t high = readByte();
      if (atEnd()) return endOfData(token);
      const uint8_t low = readByte();
      if (atEnd()) return endOfData(token);
      // '#' and two hex digits stand for one byte: "/A#42" becomes "/AB".
      token.text += static_cast<char>(static_cast<uint8_t>((hexDigitValue(high) * 16) | hexDigitValue(low)));
    } else {
      token.text += static_cast<char>(b);
      if (ended_) break;
    }
  }
  return make(token, PdfTokenKind::Name);
}

// The text is '<', the decoded bytes and '>', so "<48 69>" becomes "<Hi>". A byte that is neither
// blank nor a hex digit turns the token into an Error with empty text.
PdfToken PdfParser::lexHexString(PdfToken& token) {
  token.text = "<";
  int high = -1;
  while (lookahead_ != '>') {
    const uint8_t b = readByte();
    if (ended_) break;
    if (isBlank(b)) continue;
    const int v = hexDigitValue(b);
    if (v < 0) {
      token.text.clear();
      return make(token, PdfTokenKind::Error);
    }
    if (high < 0) {
      high = v;
    } else {
      token.text += static_cast<char>((high << 4) | v);
      high = -1;
    }
  }
  const bool closed = lookahead_ == '>';
  readByte();
  // An odd last digit is the high half of a byte, so "<4>" holds 0x40, but only when the '>' was
  // really there.
  if (closed && high >= 0) token.text += static_cast<char>(high << 4);
  token.text += '>';
  return make(token, PdfTokenKind::HexString);
}

PdfToken PdfParser::lexNumber(PdfToken& token, uint8_t c, bool negative) {
  float value = 0;
  if (c != 0xFF && !ended_) {
    value = static_cast<float>(static_cast<int>(c) - '0');
    bool whole = true;
    while (isDigit(lookahead_)) {
      const uint8_t d = readByte();
      if (ended_) {
        whole = false;
        break;
      }
      value = value * 10.0f + static_cast<float>(d - '0');
    }
    if (whole && lookahead_ == '.') {
      readByte();
      uint8_t d = readByte();
      if (isDigit(d)) {
        float divisor = 10.0f;
        // Each digit scales the value up, is added, and the sum is scaled down again: 3.14 goes
        // from 3 to (1 + 30) / 10 = 3.1 and then (4 + 310) / 100 = 3.14.
        value = (static_cast<float>(d - '0') + value * divisor) / divisor;
        while (!ended_ && isDigit(lookahead_)) {
          d = readByte();
          divisor *= 10.0f;
          value = (static_cast<float>(d - '0') + value * divisor) / divisor;
        }
      }
    }
  }
  token.kind = PdfTokenKind::Number;
  token.value = negative ? -value : value;
  lastNumber_ = token;
  return token;
}

PdfToken PdfParser::lexKeyword(PdfToken& token, uint8_t c) {
  // The whole run of letters is collected before any comparison, so "endobj" isn't taken for
  // "obj", and "objects" comes out as Unknown with empty text.
  std::string word(1, static_cast<char>(c));
  while (!atEnd() && !ended_ && isLetter(lookahead_)) word += static_cast<char>(readByte());
  static const struct {
    const char* word;
    PdfTokenKind kind;
  } kKeywords[] = {
      {"obj", PdfTokenKind::Obj},
      {"endobj", PdfTokenKind::EndObj},
      {"xref", PdfTokenKind::Xref},
      {"trailer", PdfTokenKind::Trailer},
      {"startxref", PdfTokenKind::StartXref},
      {"stream", PdfTokenKind::Stream},
      {"true", PdfTokenKind::True},
      {"false", PdfTokenKind::False},
      {"null", PdfTokenKind::Null},
      {"n", PdfTokenKind::N},
      {"f", PdfTokenKind::F},
      {"R", PdfTokenKind::R},
  };
  for (const auto& keyword : kKeywords) {
    if (word == keyword.word) {
      token.text = std::move(word);
      token.kind = keyword.kind;
      if (keyword.kind == PdfTokenKind::StartXref) mode_ = Mode::Normal;
      // The mode changes as the keyword is returned, so the very next lexToken reads stream data,
      // and streamLength_ has to be set by then.
      if (keyword.kind == PdfTokenKind::Stream) mode_ = Mode::Stream;
      return token;
    }
  }
  return make(token, PdfTokenKind::Unknown);
}

// Reports where the data lie and how long they are, without copying them into the token. If
// checkStreamLength can't confirm the declared length, the scan below looks for "endstream"
// between line ends.
PdfToken PdfParser::lexStreamData(PdfToken& token) {
  token.position = static_cast<int64_t>(position_) - 1;
  // Only an image this parser read from a file itself has a file size to trust /Length against,
  // and then only a /Length that lies inside the image.
  if (static_cast<float>(fileSize_) >= static_cast<float>(position_) + streamLength_ && fileSize_ != 0 &&
      checkStreamLength(token)) {
    return token;
  }

  while (lookahead_ == kCr || lookahead_ == kLf) {
    readByte();
    token.position = static_cast<int64_t>(position_) - 1;
    if (ended_) break;
    if (atEnd()) {
      mode_ = Mode::Normal;
      return make(token, PdfTokenKind::Error);
    }
  }
  Tail window;
  uint64_t count = 0;
  for (;;) {
    const uint8_t b = readByte();
    if (ended_) {
      if (count > 0) {
        moveBack(11);
        readByte();
      }
      break;
    }
    window.push(b);
    ++count;
    if (atEnd()) return make(token, PdfTokenKind::Error);
    const uint64_t held = window.total() < 20 ? window.total() : 20;
    // back(9) is the byte in front of the nine letters, which is why ten bytes must be held.
    if (held >= 10 && window.endsWith("endstream") && isEol(window.back(9))) {
      const uint64_t eol = (held >= 11 && isEol(window.back(10))) ? 2 : 1;
      const uint8_t after = readByte();
      window.push(after);
      // A byte that turns a candidate down is data like the ones before it.
      if (!isEol(after)) ++count;
      if (isEol(after)) {
        // The count includes the word and the line end before it, which are taken off here: "AB",
        // CR, LF and "endstream" count 13, and 13 - 9 - 2 leaves 2.
        count = count >= 9 + eol ? count - 9 - eol : 0;
        moveBack(10 + eol);
        readByte();
        break;
      }
    }
  }
  // Also reached when the data run out with no closing word; the length is then what was counted
  // so far.
  token.kind = PdfTokenKind::StreamChars;
  token.length = static_cast<int64_t>(count);
  mode_ = Mode::StreamChars;
  return token;
}

// The file interface's shortcut: trusts /Length when "endstream" stands right after the data.
bool PdfParser::checkStreamLength(PdfToken& token) {
  const int32_t declared = pdfIntegerOf(streamLength_);
  const uint64_t start = position_;
  // position_ is never past size_, so the subtraction can't wrap, and an accepted length keeps the
  // jump below within the image.
  if (declared < 0 || static_cast<uint64_t>(declared) > size_ - start) return false;
  const uint64_t length = static_cast<uint64_t>(declared);
  // Jumps over the data to see what follows. After "stream" CR LF the lookahead becomes the line
  // end behind the data. After "stream" LF the data began one byte earlier, so it becomes the 'e'
  // itself: in "stream\nHELLO\nendstream" start is 8, and 8 + 5 = 13 is that 'e'.
  position_ = start + length;
  readByte();
  uint64_t taken = 0;
  auto at = [&](uint64_t k) -> int {  // byte k places after the lookahead, -1 past the end
    if (k == 0) return lookahead_;
    const uint64_t index = position_ + k - 1;
    return index < size_ ? buffer_[index] : -1;
  };
  // The first matching choice is taken and the rest are ignored, so a longer choice must stand
  // before its own prefix, as CR LF does before CR.
  auto takeIf = [&](std::initializer_list<std::initializer_list<int>> choices) {
    for (const auto& choice : choices) {
      uint64_t k = 0;
      bool match = true;
      for (const int b : choice) match = match && at(k++) == b;
      if (match) {
        for (uint64_t i = 0; i < choice.size(); ++i) readByte();
        taken += choice.size();
        return;
      }
    }
  };
  if (lookahead_ == kLf) {
    readByte();
    ++taken;
    takeIf({{kCr, kLf}, {kCr}, {kLf}});
  } else if (lookahead_ == kCr) {
    readByte();
    ++taken;
    takeIf({{kLf, kCr, kLf}, {kLf, kCr}, {kLf, kLf}, {kLf}, {kCr, kLf}, {kCr}});
  } else if (lookahead_ != 'e') {
    // Undoes the jump: length bytes, one for the readByte after it and one for the lookahead.
    moveBack(length + 2);
    readByte();
    return false;
  }
  std::string word;
  for (int i = 0; i < 9 && !ended_; ++i) {
    word += static_cast<char>(readByte());
    ++taken;
  }
  bool closed = false;
  if (lookahead_ == kLf || lookahead_ == ' ') {
    readByte();
    ++taken;
    closed = true;
  } else if (lookahead_ == kCr) {
    readByte();
    ++taken;
    if (lookahead_ == kLf) {
      readByte();
      ++taken;
    }
    closed = true;
  }
  // Matched or not, the cursor returns to where it was before the jump. taken has to count every
  // byte read since then, or the return would miss.
  moveBack(taken + length + 2);
  readByte();
  if (!closed || word != "endstream") return false;
  while (lookahead_ == kCr || lookahead_ == kLf) {
    readByte();
    token.position = static_cast<int64_t>(position_) - 1;
    if (ended_ || atEnd()) break;
  }
  moveBack(1);
  readByte();
  token.kind = PdfTokenKind::StreamChars;
  // The cursor is still at the data, so lexAfterStream passes over them on its way to "endobj".
  token.length = static_cast<int64_t>(length);
  mode_ = Mode::StreamChars;
  return true;
}

// After the data: skips to the "endobj" that closes the stream object, which counts only when it
// stands between end-of-line bytes.
PdfToken PdfParser::lexAfterStream(PdfToken& token) {
  Tail scratch;
  uint64_t back = 8;
  for (;;) {
    const uint8_t b = readByte();
    if (ended_) {
      back = 8;
      break;
    }
    scratch.push(b);
    if (scratch.total() >= 7 && scratch.endsWith("endobj") && isEol(scratch.back(6))) {
      const uint8_t after = readByte();
      scratch.push(after);
      // With the byte after the word pushed, back(7) is the line end in front of "endobj" and
      // back(8) the byte before that, which exists only once more than eight bytes were pushed.
      if (isEol(after) && scratch.total() > 8) {
        back = isEol(scratch.back(8)) ? 9 : 8;
        break;
      }
    }
  }
  readByte();
  // Returns to "endobj", or to the line end just before it when two stand there, so the next
  // lexToken yields EndObj. With the word at 100 to 105 and a line feed at 106, position_ is 109
  // here, and 9 back is 100.
  moveBack(back + 1);
  readByte();
  mode_ = Mode::Normal;
  token.kind = PdfTokenKind::EndStream;
  // The text is set here, whatever bytes the scan skipped.
  token.text = "endstream";
  return token;
}
