// The syntactic half of PdfParser: a walk over the token window that builds one PdfObject per
// indirect object, in file order, and collects the objects that script keys point at.
#include "parsers/PdfParser.h"

namespace {

using K = PdfTokenKind;

// Only the first call has an effect, because parseObject starts the type at "unknown". The
// outermost value therefore names the object: in "<< /A 1 >>" the type stays "dictionary" when the
// number is parsed. Code that must override the type assigns it directly.
void setType(PdfObject& object, const char* type) {
  if (object.type == "unknown") object.type = type;
}

PdfValue bracketRecord(const PdfToken& token, int32_t kind) {
  PdfValue record;
  record.kind = kind;
  record.token = token;
  return record;
}

// Keeps the nesting of arrays and dictionaries counted while a value is open, so that a file of
// brackets can't take the scan thread's stack.
class NestingGuard {
 public:
  explicit NestingGuard(int32_t& nesting) : nesting_(nesting) { ++nesting_; }
  ~NestingGuard() { --nesting_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  int32_t& nesting_;
};

}  // namespace

// The window is a ring of three. The token at the head is handed out, the head moves on, and the
// freshly lexed token goes into the slot just emptied: with the head at 0, slot 0 is taken, the
// head becomes 1 and the new token lands in (1 + 2) % 3 = 0. Taking a token thus lexes the one
// three places further on.
PdfToken PdfParser::nextToken() {
  if (windowCount_ != 3) {
    PdfToken error;
    error.kind = K::Error;
    return error;
  }
  PdfToken token = std::move(window_[windowHead_]);
  windowHead_ = (windowHead_ + 1) % 3;
  windowCount_ = 2;
  PdfToken next = lexToken();
  window_[(windowHead_ + 2) % 3] = std::move(next);
  windowCount_ = 3;
  return token;
}

// Fills the window, then collects objects until the data ends or one fails to parse. Only an error
// while filling the window returns false; a later failure ends the walk and keeps what was
// gathered.
bool PdfParser::parseDocument(PdfDocument& document) {
  windowHead_ = 0;
  windowCount_ = 0;
  for (int i = 0; i < 3; ++i) {
    PdfToken token = lexToken();
    if (token.kind == K::Error) return false;
    window_[windowCount_++] = std::move(token);
    ++windowFills_;
  }
  auto finish = [&] {
    // The walk is over: the lists move to the caller instead of being copied.
    document.scriptRefs = std::move(scriptRefs_);
    document.objects = std::move(objects_);
    // A moved-from vector has no guaranteed content, so both lists are emptied explicitly.
    scriptRefs_.clear();
    objects_.clear();
    return true;
  };
  while (window(0).good()) {
    PdfObject object;
    if (parseObject(object)) {
      objects_.push_back(std::move(object));
      // Scalars and the outermost dictionary leave their records on the stack, and the next object
      // must not see them.
      valueStack_.clear();
      continue;
    }
    // A broken object is kept as soon as one header token was read, with the entries, items or
    // data range it had gathered so far.
    if (!object.headerTokens.empty()) objects_.push_back(std::move(object));
    PdfObject scratch;
    parseCrossReference(scratch);
    // Cross-reference sections that parseObject accepted were added without header tokens; they
    // are dropped here.
    std::erase_if(objects_, [](const PdfObject& o) { return o.headerTokens.empty(); });
    return finish();
  }
  return finish();
}

// Handles either an indirect object or a cross-reference section. A section leaves headerTokens
// empty, which is how parseDocument tells the two apart.
bool PdfParser::parseObject(PdfObject& object) {
  object.type = "unknown";
  if (windowCount_ == 0) return false;
  const bool section = peek(0) == K::Xref || peek(0) == K::StartXref;
  if (!section && !parseIndirectObject(object)) return false;
  if (section) return parseCrossReference(object);
  return true;
}

bool PdfParser::parseIndirectObject(PdfObject& object) {
  if (!parseObjectHeader(object) || !parseValue(object)) return false;
  if (peek(0) == K::Unknown) nextToken();
  // A missing "endobj" is tolerated when the next object follows.
  if (peek(0) == K::Number && peek(1) == K::Number && peek(2) == K::Obj) return true;
  return nextToken().kind == K::EndObj;
}

bool PdfParser::parseObjectHeader(PdfObject& object) {
  object.decodeParms.clear();
  if (peek(0) == K::Unknown) nextToken();
  // Tokens are stored as they match, so a header that breaks off after "7 0" leaves two of them in
  // the object, and parseDocument still keeps it.
  static constexpr K kShape[3] = {K::Number, K::Number, K::Obj};
  for (const K expected : kShape) {
    PdfToken token = nextToken();
    if (!token.good() || token.kind != expected) return false;
    object.headerTokens.push_back(std::move(token));
  }
  return true;
}

bool PdfParser::parseValue(PdfObject& object) {
  switch (peek(0)) {
    case K::True:
    case K::False:
      setType(object, "boolean");
      return parseScalar(object);
    case K::Number:
      // "12 0 R" and the plain number 12 start alike, so all three window tokens are needed to
      // choose.
      if (peek(1) == K::Number && peek(2) == K::R) {
        setType(object, "reference");
        return parseReference(object);
      }
      setType(object, "number");
      return parseScalar(object);
    case K::String:
    case K::HexString: {
      setType(object, peek(0) == K::String ? "string" : "hexstring");
      // Each string replaces the one before, at whatever depth it stands, so the object ends up
      // with its last string.
      object.strings.clear();
      PdfToken token;
      parseScalar(object, &token);
      const std::string& text = token.text;
      // The first and last characters are the delimiters: "(abc)" is stored as "abc" and "()" as
      // an empty string. A one-character text is stored unchanged.
      object.strings.emplace_back(text.size() > 1 ? text.substr(1, text.size() - 2) : text, "no filter");
      return true;
    }
    case K::Name:
      setType(object, "name");
      return parseScalar(object);
    case K::ArrayOpen:
      setType(object, "array");
      return parseArray(object);
    case K::DictOpen:
      setType(object, "dictionary");
      return parseDictionary(object);
    case K::Null:
      setType(object, "null");
      return parseNull(object);
    case K::Stream:
      setType(object, "stream");
      return parseStream(object);
    // For "5 0 obj endobj" the token is left in the window, because parseIndirectObject still has
    // to consume it as the end of the object.
    case K::EndObj:
      setType(object, "fullynull");
      return true;
    default:
      return false;
  }
}

bool PdfParser::parseScalar(PdfObject& /*object*/, PdfToken* consumed) {
  PdfToken token = nextToken();
  current_ = PdfValue();
  // Outside any container the record stays at kind 0 without a token; a top-level number or name
  // is then known only by the object's type.
  if (dictionaryDepth_ > 0 || arrayDepth_ > 0) {
    current_.kind = 1;
    current_.token = token;
  }
  valueStack_.push_back(current_);
  if (consumed) *consumed = std::move(token);
  return true;
}

bool PdfParser::parseNull(PdfObject& object) {
  PdfToken token;
  parseScalar(object, &token);
  // A null DecodeParms entry keeps the place of its filter.
  if (decodeParmsDepth_ == 1) object.decodeParms.push_back(PdfParameters{{token, token}});
  return true;
}

// The caller must have seen R as the third window token, since the three tokens are taken
// unchecked. Inside a container the reference becomes a value record; at the top level it goes to
// the object itself.
bool PdfParser::parseReference(PdfObject& object) {
  current_ = PdfValue();
  for (int i = 0; i < 3; ++i) current_.referenceTokens.push_back(nextToken());
  if (dictionaryDepth_ > 0 || arrayDepth_ > 0) {
    current_.kind = 2;
    valueStack_.push_back(current_);
  } else {
    object.reference = current_.referenceTokens;
  }
  return true;
}

// Pops the records down to and including the latest opening marker (or to the bottom of the
// stack when there is none) and hands back those above it, in source order, the top one left
// out: it is the closing bracket.
void PdfParser::collapse(PdfTokenKind opening, std::vector<PdfValue>& between) {
  size_t marker = valueStack_.size();
  while (marker > 0) {
    --marker;
    if (valueStack_[marker].token.kind == opening) break;
  }
  // The marker also reaches 0 when nothing matched, so the record there is tested again. With "[",
  // 1, 2, "]" on the stack the marker is 0, first is 1 and last is 3, which hands back 1 and 2.
  const bool found = marker < valueStack_.size() && valueStack_[marker].token.kind == opening;
  const size_t first = found ? marker + 1 : marker;
  const size_t last = valueStack_.empty() ? 0 : valueStack_.size() - 1;
  for (size_t i = first; i < last; ++i) between.push_back(std::move(valueStack_[i]));
  valueStack_.resize(marker);
}

bool PdfParser::parseArray(PdfObject& object) {
  NestingGuard guard(nesting_);
  if (nesting_ > kMaxNesting) return false;
  ++arrayDepth_;
  current_ = bracketRecord(nextToken(), 1);
  valueStack_.push_back(current_);
  PdfParameters pairs;
  while (peek(0) != K::ArrayClose && peek(0) != K::Eof) {
    const K kind = peek(0);
    // These tokens can't occur inside an array, so the closing bracket is missing and the array is
    // given up before it swallows the following objects.
    if (kind == K::EndObj || kind == K::Obj || kind == K::Stream || kind == K::EndStream) return false;
    if (decodeParmsDepth_ == 1) pairs.emplace_back(window(0), window(1));
    // While the array of a "/Filter" key is open, the first token of each element is taken as a
    // filter, in the order the filters are applied.
    if (filterArrayMode_ == 1) object.filters.push_back(window(0));
    if (!(peek(2) == K::R ? parseReference(object) : parseValue(object))) return false;
    if (!valueStack_.empty()) current_ = valueStack_.back();
    // Elements of a top-level array are also stored as they come, so an array that breaks off
    // keeps those already read. A complete one replaces them with the collapsed list below.
    if (dictionaryDepth_ == 0 && arrayDepth_ == 1) object.items.push_back(current_);
  }
  PdfToken closing = nextToken();
  if (closing.kind == K::Eof) return false;
  const bool closed = closing.kind == K::ArrayClose;
  valueStack_.push_back(bracketRecord(closing, 1));
  if (!closed) return false;

  std::vector<PdfValue> between;
  collapse(K::ArrayOpen, between);
  // The finished array has no token of its own, so a later collapse can't mistake it for an
  // opening bracket.
  PdfValue array;
  array.kind = 3;
  for (PdfValue& record : between) {
    if (record.kind >= 1 && record.kind <= 4) array.items.push_back(std::move(record));
  }
  valueStack_.push_back(array);
  current_ = std::move(array);

  --arrayDepth_;
  if (filterArrayMode_ == 1) filterArrayMode_ = 0;
  if (decodeParmsDepth_ == 1) {
    object.decodeParms.push_back(std::move(pairs));
    --decodeParmsDepth_;
  }
  if (arrayDepth_ == 0 && dictionaryDepth_ == 0 && current_.kind == 3) {
    object.items = current_.items;
    valueStack_.pop_back();
  }
  return true;
}

// Entries of the outermost dictionary go straight to the object. A nested one is gathered on the
// value stack and collapsed into a single record of kind 4, which becomes the value of the
// enclosing key.
bool PdfParser::parseDictionary(PdfObject& object) {
  NestingGuard guard(nesting_);
  if (nesting_ > kMaxNesting) return false;
  PdfToken opening = nextToken();
  ++dictionaryDepth_;
  current_ = bracketRecord(opening, 4);
  valueStack_.push_back(current_);
  while (peek(0) != K::Eof) {
    if (peek(0) == K::DictClose) {
      current_ = bracketRecord(nextToken(), 1);
      valueStack_.push_back(current_);
      --dictionaryDepth_;
      // The depth is already lowered here, so this holds only for a nested dictionary. In "<< /A
      // << /B 1 >> >>" the inner close finds depth 1, and the stack shrinks to "<<", "/A" and one
      // record holding /B.
      if (dictionaryDepth_ > 0) {
        std::vector<PdfValue> between;
        collapse(K::DictOpen, between);
        PdfValue dictionary;
        dictionary.kind = 4;
        for (PdfValue& record : between) {
          // A key that had no value left a bare record without entries, which is skipped.
          if (!record.entries.empty()) dictionary.entries.push_back(std::move(record.entries.back()));
        }
        valueStack_.push_back(dictionary);
        current_ = std::move(dictionary);
      }
      break;
    }
    if (!parseDictionaryEntry(object)) return false;
  }
  if (decodeParmsDepth_ == 1) {
    object.decodeParms.push_back(std::move(decodeParmsPairs_));
    decodeParmsPairs_.clear();
    --decodeParmsDepth_;
  }
  if (peek(0) == K::Unknown) nextToken();
  // End of data directly after the closing bracket counts as a failure too: an object or a
  // cross-reference section has more to follow.
  if (peek(0) == K::Eof) return false;
  if (peek(0) == K::Stream) return parseStream(object);
  return true;
}

void PdfParser::addScriptRef(PdfScriptRef ref) {
  // A reference without a number and generation names nothing the engine could find.
  if (ref.tokens.size() < 2) return;
  // A NaN number equals no other, so such a reference is never a duplicate.
  uint64_t key = 0;
  // The language is not part of the key, so an object named by both "/JS" and "/VBS" keeps the
  // language seen first.
  if (pdfObjectKey(ref.tokens[0].value, ref.tokens[1].value, key) && !scriptRefKeys_.insert(key).second) return;
  scriptRefs_.push_back(std::move(ref));
}

bool PdfParser::parseDictionaryEntry(PdfObject& object) {
  PdfToken key = nextToken();
  if (key.kind == K::Eof) return false;
  current_ = bracketRecord(key, 1);
  valueStack_.push_back(current_);
  if (key.kind != K::Name) return false;

  const std::string& name = key.text;
  // This must be stored before the value is consumed. In "/Length 12 >> stream" the window already
  // holds 12, ">>" and "stream", so taking the 12 makes the tokenizer go on to the stream data.
  if (name == "/Length") streamLength_ = window(0).value;
  // The pair is recorded before the depth is raised below, so the "/DecodeParms" key doesn't
  // become one of its own parameters. Only the first token of a value is kept.
  if (decodeParmsDepth_ == 1) decodeParmsPairs_.emplace_back(key, window(0));
  if (name == "/DecodeParms" || name == "/DP") ++decodeParmsDepth_;
  if (name == "/Filter") {
    if (peek(0) == K::Name) {
      object.filters.push_back(window(0));
    } else {
      ++filterArrayMode_;
    }
  }
  if (name == "/JS" || name == "/VBS") {
    const char* language = name == "/JS" ? "javascript" : "vbscript";
    if (peek(2) == K::R) {
      // The R is replaced by "obj", so that the reference has the same shape as an object header
      // and collectScripts can compare the two.
      PdfToken obj;
      obj.kind = K::Obj;
      obj.text = "obj";
      addScriptRef(PdfScriptRef{language, {window(0), window(1), obj}});
    }
    if (peek(0) == K::String) {
      object.type = "string";
      // An inline script belongs to the object itself.
      addScriptRef(PdfScriptRef{language, object.headerTokens});
    }
  }
  if (peek(0) == K::DictClose) return true;

  if (!parseEntryValue(object)) {
    // The failure is passed up through every open dictionary, so the depth is cleared at once; a
    // trailer dictionary parsed afterwards then counts as outermost.
    dictionaryDepth_ = 0;
    return false;
  }
  if (!valueStack_.empty()) current_ = valueStack_.back();
  PdfDictEntry entry{name, current_};
  if (dictionaryDepth_ == 1) {
    object.entries.push_back(std::move(entry));
  } else {
    // The key and its value are replaced by one record that holds the pair, the form in which
    // collapse hands it to the enclosing dictionary.
    if (valueStack_.size() > 1) {
      valueStack_.pop_back();
      valueStack_.pop_back();
    }
    PdfValue gathered;
    gathered.entries.push_back(std::move(entry));
    valueStack_.push_back(std::move(gathered));
  }
  return true;
}

bool PdfParser::parseEntryValue(PdfObject& object) {
  return peek(2) == K::R ? parseReference(object) : parseValue(object);
}

bool PdfParser::parseStream(PdfObject& object) {
  object.type = "stream";
  object.dataLength = 0;
  if (peek(0) == K::Unknown) nextToken();
  PdfToken token = nextToken();
  if (!token.good() || token.kind != K::Stream) return false;
  token = nextToken();
  if (!token.good() || token.kind != K::StreamChars) return false;
  // The range is stored before "endstream" is checked, so a stream without that keyword fails the
  // parse but keeps its data range. The bytes themselves are not copied.
  object.dataOffset = static_cast<uint64_t>(token.position < 0 ? 0 : token.position);
  object.dataLength = static_cast<uint64_t>(token.length < 0 ? 0 : token.length);
  if (peek(0) == K::Unknown) nextToken();
  token = nextToken();
  return token.good() && token.kind == K::EndStream;
}

bool PdfParser::parseCrossReference(PdfObject& object) {
  while (peek(0) == K::Xref) {
    if (!parseXrefTable() || !parseTrailer(object)) return false;
  }
  if (peek(0) == K::Eof) return true;
  return parseStartXref();
}

bool PdfParser::parseXrefTable() {
  const PdfToken token = nextToken();
  if (!token.good() || (token.kind != K::Xref && token.kind != K::StartXref)) return false;
  // End of data can't keep this loop running, because a subsection must start with two numbers.
  while (peek(0) != K::Trailer) {
    if (!parseXrefSubsection()) return false;
  }
  return true;
}

bool PdfParser::parseXrefSubsection() {
  for (int i = 0; i < 2; ++i) {
    const PdfToken token = nextToken();
    if (!token.good() || token.kind != K::Number) return false;
  }
  // The entry count in the subsection header is not used; an entry is recognised by n or f as its
  // third token. The next header, such as "3 1" followed by an offset, has a number there and ends
  // the loop.
  while (peek(2) == K::N || peek(2) == K::F) {
    if (!parseXrefEntry()) return false;
  }
  return true;
}

bool PdfParser::parseXrefEntry() {
  // The kind is saved first, because each token taken shifts the window.
  const K last = peek(2);
  if (last != K::N && last != K::F) return false;
  for (const K expected : {K::Number, K::Number, last}) {
    const PdfToken token = nextToken();
    if (!token.good() || token.kind != expected) return false;
  }
  return true;
}

bool PdfParser::parseTrailer(PdfObject& object) {
  while (peek(0) == K::Trailer) {
    const PdfToken token = nextToken();
    if (!token.good() || token.kind != K::Trailer) return false;
    if (!parseDictionary(object)) return false;
  }
  return true;
}

bool PdfParser::parseStartXref() {
  if (nextToken().kind == K::Eof) return false;
  const PdfToken offset = nextToken();
  return offset.good() && offset.kind == K::Number;
}
