#pragma once

#include <stdexcept>
#include <string>

namespace SqliteEasy {

// Thrown only when a database cannot be opened or a statement cannot be prepared. The message
// is also written to the trace when the exception is made.
class SqliteException : public std::logic_error {
 public:
  explicit SqliteException(const std::string& message);
  ~SqliteException() override;
  const char* what() const noexcept override;
};

}  // namespace SqliteEasy
