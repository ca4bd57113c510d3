#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "parsers/PdfObjects.h"

// A lenient, sequential reader of one PDF file image: a tokenizer with a three-token window, an
// object parser that builds one PdfObject per indirect object in file order, and the decoding of
// one stream through its filter chain. It never resolves references, never reads the
// cross-reference table for lookup and never throws on malformed input: what it can't parse ends
// the walk, and everything parsed until then is kept.
//
// One parser serves one thread. parse() borrows the caller's bytes, which must stay valid and
// unchanged for the parse and for every stream the caller slices from them afterwards.
class PdfParser {
 public:
  // Nesting of arrays and dictionaries deeper than this makes the object malformed.
  static constexpr int32_t kMaxNesting = 256;
  // A filter chain longer than this is not decoded.
  static constexpr size_t kMaxFilters = 8;
  // Bytes one stream's chain may produce, all filters together.
  static constexpr uint64_t kChainOutputCap = 52428800;
  // Bytes of decoding work one parsed document may cost, all streams together.
  static constexpr uint64_t kDocumentDecodeBudget = 268435456;
  // The file interface reads at most this many bytes.
  static constexpr uint64_t kFileReadCap = 2000000;

  // decodeBudget: the document budget, kDocumentDecodeBudget unless a caller needs less.
  explicit PdfParser(uint64_t decodeBudget = kDocumentDecodeBudget)
      : documentBudget_(decodeBudget), decodeBudget_(decodeBudget) {}
  ~PdfParser();
  PdfParser(const PdfParser&) = delete;
  PdfParser& operator=(const PdfParser&) = delete;

  // Parses length bytes in place. False only when one of the first three tokens is an error; the
  // document is then left as it was.
  bool parse(const uint8_t* bytes, uint64_t length, PdfDocument& document);

  // From index on, the first object whose type is "stream": true with index on it, false with
  // index at the end of the list (an index already past it is left alone).
  static bool findNextStream(const std::vector<PdfObject>& objects, size_t& index);

  // Runs data through the object's filters, front to back, taking parameter lists from the back
  // of its decodeParms. Consumes the object's filters and parameters and overwrites data, so the
  // caller passes copies. False for empty data, for a chain that is too long and for a filter
  // that fails or outgrows the budgets; output is then left alone.
  bool decodeStream(std::string& data, std::string& output, PdfObject& object);

  // File interface: reads at most kFileReadCap bytes itself and also pairs scripts with their
  // source strings. The descriptor form leaves the descriptor open.
  bool parseFile(const std::wstring& path, PdfDocument& document);
  bool parseDescriptor(int descriptor, PdfDocument& document);

  bool reset();

  // Token level, for the object parser and for tests. beginTokens resets the parser onto a
  // borrowed image without parsing it, so that lexToken can be called directly.
  void beginTokens(const uint8_t* bytes, uint64_t length);
  uint8_t readByte();
  bool atEnd() const { return position_ >= size_; }
  static int hexDigitValue(uint8_t byte);
  PdfToken lexToken();
  PdfToken nextToken();

 private:
  enum class Mode : uint8_t { FirstOfFile, Normal, Stream, StreamChars, Eof };

  // Tokenizer
  void moveBack(uint64_t count) { position_ = count > position_ ? 0 : position_ - count; }
  void skipToHeader();
  bool lexNormal(PdfToken& token, uint8_t c);  // false: a comment, start over
  PdfToken lexString(PdfToken& token, uint8_t c);
  PdfToken lexName(PdfToken& token);
  PdfToken lexHexString(PdfToken& token);
  PdfToken lexNumber(PdfToken& token, uint8_t c, bool negative);
  PdfToken lexKeyword(PdfToken& token, uint8_t c);
  PdfToken lexStreamData(PdfToken& token);
  bool checkStreamLength(PdfToken& token);
  PdfToken lexAfterStream(PdfToken& token);
  PdfToken endOfData(PdfToken& token);

  // Object parser
  const PdfToken& window(size_t i) const { return window_[(windowHead_ + i) % 3]; }
  PdfTokenKind peek(size_t i) const { return windowCount_ == 3 ? window(i).kind : PdfTokenKind::None; }
  bool parseDocument(PdfDocument& document);
  bool parseObject(PdfObject& object);
  bool parseIndirectObject(PdfObject& object);
  bool parseObjectHeader(PdfObject& object);
  bool parseValue(PdfObject& object);
  bool parseScalar(PdfObject& object, PdfToken* consumed = nullptr);
  bool parseArray(PdfObject& object);
  bool parseDictionary(PdfObject& object);
  bool parseDictionaryEntry(PdfObject& object);
  bool parseEntryValue(PdfObject& object);
  bool parseReference(PdfObject& object);
  bool parseNull(PdfObject& object);
  bool parseStream(PdfObject& object);
  bool parseCrossReference(PdfObject& object);
  bool parseXrefTable();
  bool parseXrefSubsection();
  bool parseXrefEntry();
  bool parseTrailer(PdfObject& object);
  bool parseStartXref();
  void addScriptRef(PdfScriptRef ref);
  void collapse(PdfTokenKind opening, std::vector<PdfValue>& between);

  // File interface
  bool loadDescriptor(int descriptor);
  bool collectScripts(PdfDocument& document);
  void releaseBuffer();

  // Cursor over the file image
  const uint8_t* buffer_ = nullptr;
  bool borrowed_ = false;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  uint8_t lookahead_ = 0;
  bool ended_ = false;
  Mode mode_ = Mode::FirstOfFile;
  PdfToken lastNumber_;
  float streamLength_ = 0;
  uint64_t fileSize_ = 0;

  // Object parser state
  std::array<PdfToken, 3> window_;
  size_t windowHead_ = 0;
  size_t windowCount_ = 0;
  int32_t windowFills_ = 0;
  std::vector<PdfScriptRef> scriptRefs_;
  std::unordered_set<uint64_t> scriptRefKeys_;
  std::vector<PdfObject> objects_;
  PdfValue current_;
  std::vector<PdfValue> valueStack_;
  int32_t dictionaryDepth_ = 0;
  int32_t arrayDepth_ = 0;
  int32_t nesting_ = 0;
  int32_t filterArrayMode_ = 0;
  int32_t decodeParmsDepth_ = 0;
  PdfParameters decodeParmsPairs_;

  uint64_t documentBudget_;
  uint64_t decodeBudget_;
};
