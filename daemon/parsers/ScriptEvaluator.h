#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "parsers/ScriptToken.h"

// The first stage of script handling: reads a JavaScript text once, left to right, into
// classified tokens and gives every identifier the script declares or uses a neutral new name
// ("v001", "f001", ...), leaving the language's and the document object models' own names as
// written. It computes no values and runs nothing; the normaliser works on what it produces.
// One evaluator per script and thread; it keeps nothing between calls.
class ScriptEvaluator {
 public:
  // The token array stops growing once it holds more than this many tokens.
  static constexpr size_t kTokenLimit = 300000;

  // Evaluates length bytes of buffer as the script type ("js" only). 0 for another type or for
  // the failed-mapping marker (the address with every bit set), 1 otherwise. The caller bounds
  // length; the bytes are only borrowed.
  int run(const uint8_t* buffer, uint64_t length, const std::string& type, ScriptEvaluation& evaluation);

  // The lexer: appends the script's tokens to the evaluation and fills its two name maps, which
  // it empties first. True when the scan ends, at the end of the script or at the token limit.
  bool evaluate(std::string_view script, ScriptEvaluation& evaluation);

  // Same-length, same-bytes membership in the known-name table.
  static bool isKnownName(std::string_view name);
  // Numeric value of a decimal word: digits before the first '.', then its fraction; no byte is
  // checked, each counts by its code minus '0'.
  static double parseDecimal(std::string_view text);
  // Numeric value of a "0x" word; a byte that is no hexadecimal digit takes the value of the
  // byte to its right (0 for the last).
  static double parseHex(std::string_view text);
  // 0-15 for a hexadecimal digit, -1 otherwise.
  static int hexDigitValue(char ch);

  // Entry points over an open descriptor or a file path. For "js" they evaluate the whole file;
  // for another type they only read it and answer that read's result.
  int runDescriptor(int fd, const std::string& type, ScriptEvaluation& evaluation);
  int runPath(const std::wstring& path, const std::string& type, ScriptEvaluation& evaluation);
  bool evaluateDescriptor(int fd, ScriptEvaluation& evaluation);
  bool evaluatePath(const std::wstring& path, ScriptEvaluation& evaluation);
  bool evaluatePath(const std::wstring& path, ScriptEvaluation& evaluation, int, int);
  // The whole file into out; false when it can't be examined or is empty.
  static bool readDescriptor(int fd, std::string& out);
  static bool readPath(const std::wstring& path, std::string& out);

 private:
  const uint8_t* script_ = nullptr;
  uint64_t length_ = 0;
};
