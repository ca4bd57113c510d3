#pragma once

#include <regex>
#include <string_view>

// Class identifiers of objects embedded in RTF documents, as they stand in the object's
// hexadecimal data text: the 16 bytes in stored order (the first three fields little-endian),
// two digits each. Built once during static initialisation and only searched afterwards, so
// any number of scans may search them at once.

// The equation-editor classes 0002CE02-, 0002CE03- and 00021700-0000-0000-C000-000000000046.
extern const std::regex equationObjectClasses;
// Macro-enabled document classes. The first alternative is 34 digits long on purpose.
extern const std::regex macroEnabledObjectClasses;

// Searches (not full matches) text for each pattern. A plain substring test that every match
// needs runs first, so the costly search only runs on text that may hold an identifier; the
// answers are those of the expressions.
bool containsEquationClass(std::string_view text);
bool containsMacroEnabledClass(std::string_view text);
