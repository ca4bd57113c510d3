#pragma once

#include <memory>

#include "foundation/SqliteWrapper.h"

namespace SqliteEasy {

// "BEGIN IMMEDIATE TRANSACTION;" on construction. Destroying an active transaction commits it,
// and rolls it back when the commit fails.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(std::shared_ptr<SqliteWrapper> connection);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  // True at once when inactive. A busy commit is stepped up to ten times with 1 ms pauses;
  // a commit that fails or stays busy returns false and leaves the transaction active.
  bool commit();
  // True at once when inactive; else true when "ROLLBACK;" completes.
  bool rollback();
  bool isActive() const { return connection_ != nullptr; }

 private:
  std::shared_ptr<SqliteWrapper> connection_;
};

}  // namespace SqliteEasy
