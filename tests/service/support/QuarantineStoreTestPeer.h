// Reaches into the quarantine store so the tests can end stores as a crash would end them.
#pragma once

#include "service/QuarantineStore.h"

class QuarantineStoreTestPeer {
 public:
  // While set, the next stores end after the copy and its pending row and before the row (they
  // report kQuarantineWriteFailed and leave both behind).
  static void stopBeforeRow(QuarantineStore& store, bool stop) { store.stopBeforeRow_ = stop; }
};
