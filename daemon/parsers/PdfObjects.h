#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <utility>
#include <vector>

// The records of a parsed PDF file image: tokens, the value tree of each indirect object, the
// object list and the script references a document carries. All are plain values, copied freely.

enum class PdfTokenKind : uint8_t {
  None = 0,  // a token not yet produced
  Number,
  Name,
  String,
  HexString,
  ArrayOpen,
  ArrayClose,
  DictOpen,
  DictClose,
  Obj,
  EndObj,
  Xref,
  Trailer,
  StartXref,
  Stream,
  True,
  False,
  Null,
  N,
  F,
  R,
  StreamChars,
  EndStream,
  Unknown,
  Error,
  Eof,
};

// The kind as its text ("TOKEN_NAME", "TOKEN_<<" ...); empty for None.
const char* pdfTokenKindName(PdfTokenKind kind);

struct PdfToken {
  PdfTokenKind kind = PdfTokenKind::None;
  std::string text;
  float value = 0;       // a number's value; 0 for every other kind
  int64_t position = 0;  // index of the first byte; of the first data byte for stream data
  int64_t length = 0;    // number of data bytes of stream data; 0 otherwise

  const char* kindName() const { return pdfTokenKindName(kind); }
  // Neither an end of data nor an error.
  bool good() const { return kind != PdfTokenKind::Eof && kind != PdfTokenKind::Error; }
};

// Numbers are held as 32-bit floats, so an overlong number is infinite and a few overlong
// fractions are NaN. Every place that needs an integer takes it through here: truncation toward
// zero, saturated at the int32 range, NaN as 0.
inline int32_t pdfIntegerOf(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// One key for an object number and generation as the parser holds them (floats), so that
// references can be looked up in a set: -0 counts as 0. False for a NaN, which equals nothing.
inline bool pdfObjectKey(float number, float generation, uint64_t& key) {
  if (std::isnan(number) || std::isnan(generation)) return false;
  if (number == 0) number = 0;
  if (generation == 0) generation = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  std::memcpy(&a, &number, sizeof a);
  std::memcpy(&b, &generation, sizeof b);
  key = (static_cast<uint64_t>(a) << 32) | b;
  return true;
}

struct PdfDictEntry;

// One value of an object's tree. kind: 1 scalar, key or bracket; 2 reference; 3 array;
// 4 dictionary; 0 a record whose kind is never read.
struct PdfValue {
  PdfToken token;
  std::vector<PdfToken> referenceTokens;
  std::vector<PdfValue> items;
  std::vector<PdfDictEntry> entries;
  int32_t kind = 0;
};

struct PdfDictEntry {
  std::string key;  // with its leading "/"
  PdfValue value;
};

// An object named by a "/JS" or "/VBS" key: its number, generation and an "obj" token.
struct PdfScriptRef {
  std::string language;  // "javascript" or "vbscript"
  std::vector<PdfToken> tokens;
};

using PdfParameterPair = std::pair<PdfToken, PdfToken>;
using PdfParameters = std::vector<PdfParameterPair>;

struct PdfObject {
  std::vector<PdfToken> headerTokens;  // "N", "G", "obj"; empty for cross-reference sections
  std::string type;
  std::vector<std::pair<std::string, std::string>> strings;
  uint64_t dataOffset = 0;
  uint64_t dataLength = 0;
  std::vector<PdfDictEntry> entries;
  std::deque<PdfToken> filters;
  std::vector<PdfParameters> decodeParms;
  std::vector<PdfValue> items;
  std::vector<PdfToken> reference;
};

struct PdfDocument {
  std::vector<PdfScriptRef> scriptRefs;
  std::vector<PdfObject> objects;
  std::vector<std::string> scriptStrings;                          // file interface only
  std::vector<std::pair<std::string, std::string>> scriptSources;  // file interface only
};
