#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// Fixed names of the script languages the content parsers meet. ScriptKnownNames holds the
// JavaScript keywords and reserved words, built-in objects, functions, methods and properties,
// browser object-model names and a few character-class snippets: a script word equal to an
// entry (same bytes, case-sensitive) is a known name, not a variable of the script. The list
// keeps its duplicates ("new", "alert") and its bracketed entries on purpose; neither changes
// an answer. PdfScriptObjectNames lists objects and methods of the PDF-reader scripting
// interface. Both are constant data, read from any thread without a lock.
extern const std::array<std::string_view, 353> ScriptKnownNames;
extern const std::array<std::string_view, 22> PdfScriptObjectNames;

// The script evaluator's name for the same list.
inline const auto& KnownScriptNames = ScriptKnownNames;

// True when some entry has the same length and bytes as the word; the empty word is never known.
bool isKnownScriptName(std::string_view word);
