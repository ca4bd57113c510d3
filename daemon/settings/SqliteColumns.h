#pragma once

#include "foundation/TextEncoding.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>

// Binding and reading the value kinds of the settings tables. Wide texts go to SQLite as
// UTF-16 (one unit per element) and come back the same way; narrow texts are UTF-8 up to their
// first NUL. SQLite copies every bound text. A NULL text column reads as the empty text.
namespace SqliteColumns {

inline void bindWide(sqlite3_stmt* s, int index, const std::wstring& text) {
  std::string units = wideToUtf16(text);
  sqlite3_bind_text16(s, index, units.data(), -1, SQLITE_TRANSIENT);
}

inline void bindText(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.c_str(), -1, SQLITE_TRANSIENT);
}

// A 64-bit time is kept as its low 32 bits.
inline void bindTime(sqlite3_stmt* s, int index, int64_t time) {
  sqlite3_bind_int(s, index, static_cast<int32_t>(static_cast<uint32_t>(time)));
}

inline std::wstring wideColumn(sqlite3_stmt* s, int index) { return utf16ToWide(sqlite3_column_text16(s, index)); }

inline std::string textColumn(sqlite3_stmt* s, int index) {
  const unsigned char* text = sqlite3_column_text(s, index);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

}  // namespace SqliteColumns
