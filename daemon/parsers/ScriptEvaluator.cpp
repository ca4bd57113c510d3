/*
 * Turns JavaScript text into a flat array of classified tokens and maps the script's own
 * identifiers to neutral names. The entry points take a buffer, descriptor or path and pass the
 * text to evaluate, which runs a Lexer over it. The Lexer makes one forward pass: each step looks
 * at a byte, hands it to the scanner for comments, regular expressions, strings, words or
 * operators, and leaves the cursor on the last byte taken. The tokens already added decide how a
 * '/', a sign or a word is read, so they have to be added in script order.
 */
#include "parsers/ScriptEvaluator.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "foundation/TextEncoding.h"
#include "foundation/VlPerfMon.h"
#include "parsers/ScriptNameTables.h"

namespace {

using Kind = ScriptTokenKind;
using VlPerformance::ScopeTimer;

ScopeTimer scope(const char* point) { return VlPerformance::VlPerfMon::GetInstance().StartScopeTimer(point); }

// Outlives a step in one case: the '@' that ends a conditional section sets BlockComment, and the
// next byte that is not skipped resumes the comment. comment() sets Normal again whenever it
// returns true.
enum class Mode { Normal, LineComment, BlockComment };

bool isWordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '_';
}
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The words that get a kind of their own when they are known (or follow a '.').
bool keywordKind(std::string_view w, Kind& kind) {
  struct Entry {
    std::string_view word;
    Kind kind;
  };
  // Matching is exact in case, so "String" finds no entry. kind is written only on a match;
  // classify relies on that and reads its uninitialised variable only after true.
  static constexpr Entry kKeywords[] = {
      {"var", Kind::VarKeyword},           {"function", Kind::FunctionKeyword},
      {"this", Kind::ThisKeyword},         {"null", Kind::NullKeyword},
      {"eval", Kind::EvalKeyword},         {"unescape", Kind::UnescapeKeyword},
      {"true", Kind::BooleanLiteral},      {"false", Kind::BooleanLiteral},
      {"length", Kind::StringMethod},      {"concat", Kind::StringMethod},
      {"replace", Kind::StringMethod},     {"slice", Kind::StringMethod},
      {"split", Kind::StringMethod},       {"substr", Kind::StringMethod},
      {"substring", Kind::StringMethod},   {"string", Kind::StringMethod},
      {"charAt", Kind::StringMethod},      {"charCodeAt", Kind::StringMethod},
      {"toString", Kind::ToStringKeyword}, {"for", Kind::ForKeyword},
      {"while", Kind::WhileKeyword},       {"if", Kind::IfKeyword},
      {"switch", Kind::SwitchKeyword},     {"else", Kind::ElseKeyword},
      {"case", Kind::CaseKeyword},         {"in", Kind::InKeyword},
      {"new", Kind::NewKeyword},           {"Array", Kind::ArrayKeyword},
      {"object", Kind::ObjectKeyword},     {"return", Kind::ReturnKeyword},
      {"break", Kind::BreakKeyword},       {"continue", Kind::ContinueKeyword},
  };
  for (const Entry& e : kKeywords) {
    if (e.word == w) {
      kind = e.kind;
      return true;
    }
  }
  return false;
}

// "v00" + n below 10, "v0" + n below 100, "v" + n beyond (likewise "f").
std::string newName(char prefix, int32_t n) {
  // Three digits are a minimum, not a limit: 7 gives "v007", 42 "v042" and 1234 "v1234".
  std::string name(1, prefix);
  if (n < 10)
    name += "00";
  else if (n < 100)
    name += "0";
  name += std::to_string(n);
  return name;
}

// Serves one script: positions and name counters start at zero with each instance. It only borrows
// the text and the evaluation, so both have to outlive run().
class Lexer {
 public:
  Lexer(std::string_view s, ScriptEvaluation& ev) : s_(s), n_(s.size()), ev_(ev), tokens_(ev.tokens) {}

  void run() {
    ScopeTimer whole = scope("ScP_Block 1");
    ev_.variableNames.clear();
    ev_.functionNames.clear();
    reserveTokens();
    // Tokens already in the array count towards the limit, as only the name maps were emptied. A
    // step begun at exactly 300000 tokens can add two more, for instance a '$' and its word.
    for (i_ = 0; i_ < n_ && tokens_.size() <= ScriptEvaluator::kTokenLimit; ++i_) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      // As a signed value a byte from 0x80 up is negative, so this skips non-ASCII bytes along
      // with control characters and blanks. Strings keep such bytes, because their scanner reads
      // them itself.
      if (static_cast<signed char>(c) < '!') continue;
      const bool opensComment = c == '/' && i_ + 1 < n_ && (s_[i_ + 1] == '/' || s_[i_ + 1] == '*');
      if (opensComment || mode_ != Mode::Normal) {
        if (!comment()) return;
      } else if (c == '/') {
        slash();
      } else if (c == '"' || c == '\'') {
        if (!stringLiteral()) return;
      } else if (isWordChar(c)) {
        word();
      } else {
        operatorOrPunctuation(c);
      }
    }
  }

 private:
  // Minified scripts give up to one token per two bytes: reserving for that spares the regrowth
  // that moved every token, which for a megabyte of script cost more than reading it. Room that
  // is never written costs no memory; a large array is offered huge pages, since the pages a
  // large script fills would otherwise be faulted in one at a time.
  void reserveTokens() {
    // The 2 above the limit is the overshoot of a last step. 1000 bytes reserve room for 516 more
    // tokens; denser text still works, because the array then grows by itself.
    const size_t room = tokens_.size() + std::min<size_t>(n_ / 2 + 16, ScriptEvaluator::kTokenLimit + 2);
    if (room <= tokens_.capacity()) return;
    tokens_.reserve(room);
    constexpr size_t kHugePage = size_t(2) << 20;
    const size_t bytes = room * sizeof(ScriptToken);
    if (bytes < 2 * kHugePage) return;
    // madvise needs a page-aligned start, so the start is rounded up and the end down, which
    // limits the advice to whole 2 MiB pages inside the array. It is a hint, so its result can be
    // ignored.
    const auto from = (reinterpret_cast<uintptr_t>(tokens_.data()) + kHugePage - 1) & ~(kHugePage - 1);
    const auto to = (reinterpret_cast<uintptr_t>(tokens_.data()) + bytes) & ~(kHugePage - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }

  const ScriptToken* last() const { return tokens_.empty() ? nullptr : &tokens_.back(); }
  bool lastIs(Kind k) const { return !tokens_.empty() && tokens_.back().kind == k; }

  // Positions count token text, not script offsets: blanks, comments and string quotes add
  // nothing. In "var a;" the tokens stand at 0, 3 and 4.
  void add(Kind kind, std::string text, uint8_t isKeyword = 0, double number = 0) {
    ScriptToken& t = tokens_.emplace_back();
    t.kind = kind;
    t.length = static_cast<int32_t>(text.size());
    t.position = position_;
    position_ += t.length;
    t.text = std::move(text);
    t.isKeyword = isKeyword;
    t.number = number;
  }
  // A two-byte operator counts its first byte before its position is taken.
  void addPair(Kind kind, char a, char b) {
    position_ += 1;
    ScriptToken& t = tokens_.emplace_back();
    t.kind = kind;
    t.text.assign({a, b});
    t.length = 2;
    t.position = position_;
    position_ += 1;
  }

  // Scans a comment from the current byte; false when it runs to the end of the script.
  bool comment() {
    ScopeTimer timer = scope("ScP_Block 1_Part 1");
    const bool hasNext = i_ + 1 < n_;
    if (hasNext && s_[i_ + 1] == '/')
      mode_ = Mode::LineComment;
    else if (mode_ == Mode::BlockComment || (hasNext && s_[i_ + 1] == '*'))
      mode_ = Mode::BlockComment;
    for (size_t k = i_; k < n_; ++k) {
      const char b = s_[k];
      // A conditional section holds code that needs tokens, so the scan leaves the comment here
      // and returns to Normal. The cursor stays on the '@', and "cc_on" is read next as an
      // ordinary word.
      if (b == '@' && k + 5 < n_ && s_.compare(k + 1, 5, "cc_on") == 0) {
        add(Kind::ConditionalMarker, "@");
        conditional_ = true;
        mode_ = Mode::Normal;
        i_ = k;
        return true;
      }
      if (b == '*' && k + 1 < n_ && s_[k + 1] == '/' && mode_ == Mode::BlockComment) {
        mode_ = Mode::Normal;
        i_ = k + 1;
        return true;
      }
      if (b == '\n' && mode_ == Mode::LineComment) {
        mode_ = Mode::Normal;
        i_ = k;
        return true;
      }
    }
    return false;
  }

  // A '/' divides after an operand and opens a regular-expression literal elsewhere.
  void slash() {
    // With no token yet the '/' opens a literal; with exactly one it divides, whatever that token
    // is. Later the last token decides: "x=/ab/g" has a literal, because '=' is no operand.
    const size_t count = tokens_.size();
    if (count == 1 || (count >= 2 && (lastIs(Kind::VariableName) || lastIs(Kind::CloseParen) ||
                                      lastIs(Kind::MemberName) || lastIs(Kind::Number)))) {
      operatorOrPunctuation('/');
      return;
    }
    ScopeTimer timer = scope("ScP_Block 1_Part 2");
    std::string text = "/";
    // lastTaken becomes the cursor, so a byte that was only looked at is read again by the next
    // step. For "/ab/g" the text grows to "/ab", then takes the closing '/' and the 'g'.
    size_t lastTaken = i_;
    size_t k = i_ + 1;
    for (; k + 1 < n_ && s_[k] != '/' && s_[k + 1] != 'g'; ++k) {
      text += s_[k];
      lastTaken = k;
    }
    if (k < n_ && s_[k] == '/') {
      text += '/';
      lastTaken = k;
      ++k;
    }
    if (k < n_ && s_[k] == 'g') {
      text += 'g';
      lastTaken = k;
    }
    add(Kind::RegexLiteral, std::move(text));
    i_ = lastTaken;
    mode_ = Mode::Normal;
  }

  // False when the quote is the script's last byte, which ends the scan.
  bool stringLiteral() {
    ScopeTimer timer = scope("ScP_Block 1_Part 3");
    if (i_ + 1 >= n_) return false;
    const char quote = s_[i_];
    std::string content;
    size_t k = i_ + 1;
    while (k < n_ && s_[k] != quote) {
      const char b = s_[k];
      // Only an escaped quote or backslash loses its backslash: 'it\'s' becomes it's, while \n
      // stays two characters. Taking both bytes at once keeps the escaped quote from ending the
      // loop.
      if (b == '\\' && k + 2 < n_) {
        const char next = s_[k + 1];
        if (next == '\'' || next == '"' || next == '\\') {
          content += next;
          k += 2;
        } else {
          content += b;
          k += 1;
        }
      } else {
        content += b;
        ++k;
      }
    }
    add(Kind::StringLiteral, std::move(content));
    // k is on the closing quote, or at n_ when the string is never closed; the literal then holds
    // the rest of the script and run() ends.
    i_ = k;
    mode_ = Mode::Normal;
    return true;
  }

  void word() {
    const char first = s_[i_];
    const bool hex = first == '0' && i_ + 1 < n_ && s_[i_ + 1] == 'x';
    const bool decimal = !hex && isDigit(static_cast<unsigned char>(first));
    std::string w;
    size_t k = i_;
    while (k < n_ && isWordChar(static_cast<unsigned char>(s_[k]))) {
      // This stop also keeps the look at s_[k + 1] below within the text. Only the extra step over
      // a '.' can reach the last byte, and the test after it allows for that.
      if (k == n_ - 1) {  // the script's last byte is never taken into a word
        i_ = k;
        break;
      }
      // Each '$' becomes a token at once, while the letters around it are gathered into one word
      // that follows: "a$b;" gives "$" and then "ab".
      if (s_[k] == '$') {
        // A word of many '$' would otherwise carry the array far past its limit in one step.
        if (tokens_.size() <= ScriptEvaluator::kTokenLimit)
          add(Kind::Dollar, "$");
        else
          ++position_;
        ++k;
        if (!isWordChar(static_cast<unsigned char>(s_[k]))) {  // that byte goes with the '$'
          i_ = k;
          break;
        }
        continue;
      }
      w += s_[k];
      if (decimal && s_[k + 1] == '.') {
        w += '.';
        ++k;
      }
      if (k + 1 >= n_ || !isWordChar(static_cast<unsigned char>(s_[k + 1]))) {
        i_ = k;
        break;
      }
      ++k;
    }
    classify(std::move(w), hex, decimal);
    mode_ = Mode::Normal;
  }

  // Takes the first rule that fits: known name or word after a dot, number, name already in a map,
  // name after var or function, and last the byte that follows. The order matters: if x is no
  // known name, "x=1;x.y" finds the second x in variableNames and keeps it a variable, while an
  // unseen name before a '.' becomes an ObjectName.
  void classify(std::string w, bool hex, bool decimal) {
    const bool afterDot = lastIs(Kind::Dot);
    if (ScriptEvaluator::isKnownName(w) || (tokens_.size() >= 2 && afterDot)) {
      if (decimal || hex) {
        const double value = decimal ? ScriptEvaluator::parseDecimal(w) : ScriptEvaluator::parseHex(w);
        add(Kind::Number, std::move(w), 0, value);
        return;
      }
      Kind kind;
      if (keywordKind(w, kind)) {
        add(kind, std::move(w), 1);
      } else {
        add(afterDot ? Kind::MemberName : Kind::KnownName, std::move(w), 1);
      }
      return;
    }
    if (decimal || hex) {
      const double value = decimal ? ScriptEvaluator::parseDecimal(w) : ScriptEvaluator::parseHex(w);
      add(Kind::Number, std::move(w), 0, value);
      return;
    }
    ScopeTimer timer = scope("ScP_Block 1_Part 4");
    bool isVariable = false, isFunction = false;
    {
      ScopeTimer lookups = scope("ScP_Block 1_Part 4_Block 1");
      isVariable = ev_.variableNames.count(w) != 0;
      isFunction = !isVariable && ev_.functionNames.count(w) != 0;
    }
    if (isVariable) {
      ScopeTimer rule = scope("ScP_Block 1_Part 4_Block 2");
      add(Kind::VariableName, std::move(w));
    } else if (isFunction) {
      ScopeTimer rule = scope("ScP_Block 1_Part 4_Block 3");
      add(Kind::FunctionName, std::move(w));
    } else if (!tokens_.empty() && tokens_.back().text == "var") {
      ScopeTimer rule = scope("ScP_Block 1_Part 4_Block 4");
      newVariable(std::move(w));
    } else if (!tokens_.empty() && tokens_.back().text == "function") {
      ScopeTimer rule = scope("ScP_Block 1_Part 4_Block 5");
      newFunction(std::move(w));
    } else if (i_ + 1 < n_ && s_[i_ + 1] != '.') {
      ScopeTimer rule = scope("ScP_Block 1_Part 4_Block 6");
      newVariable(std::move(w));
    } else {
      add(Kind::ObjectName, std::move(w));
    }
  }

  void newVariable(std::string w) {
    // The map is filled first because the next line moves w away. The token keeps the original
    // spelling; only the map holds the new name.
    ev_.variableNames.emplace(w, newName('v', ++variables_));
    add(Kind::VariableName, std::move(w));
  }
  void newFunction(std::string w) {
    ev_.functionNames.emplace(w, newName('f', ++functions_));
    add(Kind::FunctionName, std::move(w));
  }

  // A variable directly before '(' is called, so from here on it is a function.
  void openParen() {
    if (!tokens_.empty() && tokens_.back().kind == Kind::VariableName) {
      // A new name in "go(1)" was just added as v001; here its token becomes a function, and the
      // maps drop v001 and gain f001. The number is not given back, so the next variable is v002.
      // The erase matters because classify looks at variables first. called must not be used after
      // add(), which may move the array.
      ScriptToken& called = tokens_.back();
      called.kind = Kind::FunctionName;
      ev_.functionNames[called.text] = newName('f', ++functions_);
      if (!ev_.variableNames.empty()) ev_.variableNames.erase(called.text);
    }
    add(Kind::OpenParen, "(");
  }

  void operatorOrPunctuation(unsigned char c) {
    const char next = i_ + 1 < n_ ? s_[i_ + 1] : '\0';
    const char ch = static_cast<char>(c);
    auto pair = [&](Kind kind) {
      addPair(kind, ch, next);
      ++i_;
    };
    auto single = [&](Kind kind) { add(kind, std::string(1, ch)); };
    switch (c) {
      case '!':
        next == '=' ? pair(Kind::ComparisonOperator) : single(Kind::LogicalOperator);
        break;
      case '%':
        next == '=' ? pair(Kind::AssignmentOperator) : single(Kind::ModuloOperator);
        break;
      case '&':
      case '|':
        next == ch ? pair(Kind::LogicalOperator) : single(Kind::BitwiseOperator);
        break;
      case '^':
      case '~':
        single(Kind::BitwiseOperator);
        break;
      case '*':
      case '/':
        next == '=' ? pair(Kind::AssignmentOperator) : single(Kind::ArithmeticOperator);
        break;
      case '+':
      case '-':
        if (next == '=') {
          pair(Kind::AssignmentOperator);
        } else if (next == ch) {
          pair(Kind::IncrementOperator);
        } else {
          // In "a-1" the '-' joins two operands, in "(-1" it is a sign. Folding depends on the
          // difference: a sign takes one operand, arithmetic takes two.
          const bool afterOperand = lastIs(Kind::Number) || lastIs(Kind::VariableName) || lastIs(Kind::CloseParen);
          single(afterOperand ? Kind::ArithmeticOperator : Kind::UnarySign);
        }
        break;
      case '=':
        next == '=' ? pair(Kind::ComparisonOperator) : single(Kind::AssignmentOperator);
        break;
      case '<':
      case '>':
        if (next == '=')
          pair(Kind::ComparisonOperator);
        else if (next == ch)
          pair(Kind::BitwiseOperator);
        else
          single(Kind::ComparisonOperator);
        break;
      case '.':
        single(Kind::Dot);
        break;
      case ',':
        single(Kind::Comma);
        break;
      case ':':
        single(Kind::Colon);
        break;
      case ';':
        single(Kind::Semicolon);
        break;
      case '(':
        openParen();
        break;
      case ')':
        single(Kind::CloseParen);
        break;
      case '{':
        single(Kind::OpenBrace);
        break;
      case '}':
        single(Kind::CloseBrace);
        break;
      case '[':
        single(Kind::OpenBracket);
        break;
      case ']':
        single(Kind::CloseBracket);
        break;
      case '@':
        add(Kind::ConditionalMarker, "@");
        // This '@' ends the section that comment() opened, so the comment resumes. The early
        // return is needed because the end of this method would set the mode back to Normal.
        if (conditional_) {
          conditional_ = false;
          mode_ = Mode::BlockComment;
          return;
        }
        // The extra Dot makes classify treat the word after the '@' like a member name.
        add(Kind::Dot, "@");
        break;
      default:
        break;  // '?', '#', '\\', '`' and the like make no token
    }
    mode_ = Mode::Normal;
  }

  std::string_view s_;
  size_t n_;
  ScriptEvaluation& ev_;
  std::vector<ScriptToken>& tokens_;
  size_t i_ = 0;
  Mode mode_ = Mode::Normal;
  bool conditional_ = false;
  int32_t position_ = 0;
  int32_t variables_ = 0;
  int32_t functions_ = 0;
};

}  // namespace

int ScriptEvaluator::run(const uint8_t* buffer, uint64_t length, const std::string& type,
                         ScriptEvaluation& evaluation) {
  script_ = buffer;
  length_ = length;
  // This is MAP_FAILED, what mmap returns on failure. It is not null, so the null test below would
  // let it through to the Lexer.
  if (buffer == reinterpret_cast<const uint8_t*>(~uintptr_t{0})) return 0;
  if (type != "js") return 0;
  // A null buffer counts as an empty script: the maps are still emptied, no token is added and the
  // result is 1.
  if (!buffer) length = 0;
  return evaluate(std::string_view(reinterpret_cast<const char*>(buffer), length), evaluation) ? 1 : 0;
}

bool ScriptEvaluator::evaluate(std::string_view script, ScriptEvaluation& evaluation) {
  Lexer(script, evaluation).run();
  return true;
}

bool ScriptEvaluator::isKnownName(std::string_view name) {
  ScopeTimer timer = scope("ScPars_Block 1_Func 1");
  return isKnownScriptName(name);
}

double ScriptEvaluator::parseDecimal(std::string_view text) {
  // "12.5" gives 12 from the first loop, then place becomes 10 and 5 / 10 is added. Without a dot
  // the second loop's ++i passes the end and nothing is added. A second dot ends the reading, so
  // "1.2.3" is 1.2.
  double value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '.'; ++i) value = value * 10 + (text[i] - '0');
  double place = 1;
  for (++i; i < text.size() && text[i] != '.'; ++i) {
    place *= 10;
    value += (text[i] - '0') / place;
  }
  return value;
}

double ScriptEvaluator::parseHex(std::string_view text) {
  if (text.size() <= 2) return 0;
  double value = 0, weight = 1;
  int right = 0;
  // Runs from right to left and stops before the "0x": "0x1F" adds 15 * 1 and 1 * 16, giving 31.
  // The borrowed digit needs this direction: in "0x1g2" the g counts as 2, so the value is 2 + 32
  // + 256 = 290.
  for (size_t i = text.size(); i-- > 2;) {
    const int digit = hexDigitValue(text[i]);
    right = digit >= 0 ? digit : right;
    value += right * weight;
    weight *= 16;
  }
  return value;
}

int ScriptEvaluator::hexDigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

int ScriptEvaluator::runDescriptor(int fd, const std::string& type, ScriptEvaluation& evaluation) {
  if (type == "js") return fd == -1 ? 0 : (evaluateDescriptor(fd, evaluation) ? 1 : 0);
  std::string discarded;
  return readDescriptor(fd, discarded) ? 1 : 0;
}

int ScriptEvaluator::runPath(const std::wstring& path, const std::string& type, ScriptEvaluation& evaluation) {
  if (type == "js") return evaluatePath(path, evaluation) ? 1 : 0;
  std::string discarded;
  return readPath(path, discarded) ? 1 : 0;
}

bool ScriptEvaluator::evaluateDescriptor(int fd, ScriptEvaluation& evaluation) {
  std::string script;
  if (!readDescriptor(fd, script)) return false;
  return evaluate(script, evaluation);
}

bool ScriptEvaluator::evaluatePath(const std::wstring& path, ScriptEvaluation& evaluation) {
  std::string script;
  if (!readPath(path, script)) return false;
  return evaluate(script, evaluation);
}

bool ScriptEvaluator::evaluatePath(const std::wstring& path, ScriptEvaluation& evaluation, int, int) {
  return evaluatePath(path, evaluation);
}

bool ScriptEvaluator::readDescriptor(int fd, std::string& out) {
  struct stat status {};
  // The size has to be known in advance, so a pipe, which reports 0, is refused like an empty
  // file.
  if (::fstat(fd, &status) != 0 || status.st_size <= 0) return false;
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  const auto size = static_cast<size_t>(status.st_size);
  // The text always has the file's size; what a short read leaves unread stays zero.
  out.assign(size, '\0');
  size_t got = 0;
  ssize_t last = 0;
  // read may return less than asked for or be interrupted by a signal, hence the loop. An error or
  // an early end of file stops it, and the method still answers true.
  while (got < size) {
    last = ::read(fd, out.data() + got, size - got);
    if (last < 0 && errno == EINTR) continue;
    if (last <= 0) break;
    got += static_cast<size_t>(last);
  }
  std::printf("file size : %d ", static_cast<int>(size));
  std::printf("ReadFile error : %d", static_cast<int>(last < 0 ? last : static_cast<ssize_t>(got)));
  return true;
}

bool ScriptEvaluator::readPath(const std::wstring& path, std::string& out) {
  std::ifstream file(toUtf8(path), std::ios::binary | std::ios::ate);
  if (!file) return false;
  const std::streamoff size = file.tellg();
  if (size <= 0) return false;
  out.assign(static_cast<size_t>(size), '\0');
  file.seekg(0);
  file.read(out.data(), size);
  // Unlike readDescriptor, this cuts the text to what was really read, so a short read leaves no
  // zero bytes behind.
  out.resize(static_cast<size_t>(file.gcount()));
  return !out.empty();
}
