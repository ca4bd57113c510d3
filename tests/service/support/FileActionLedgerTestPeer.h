// Looks into the final actions' ledger: how many actions wait for a file's turn, and how many
// files it remembers.
#pragma once

#include <cstddef>
#include <mutex>

#include "service/FileActionLedger.h"

class FileActionLedgerTestPeer {
 public:
  static size_t waiting(FileActionLedger& ledger) {
    std::lock_guard<std::mutex> lock(ledger.mutex_);
    return ledger.waiting_;
  }
  static size_t files(FileActionLedger& ledger) {
    std::lock_guard<std::mutex> lock(ledger.mutex_);
    return ledger.entries_.size();
  }
};
