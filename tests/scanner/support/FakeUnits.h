#pragma once

#include <atomic>
#include <cstdint>

#include "scanner/core/UnitOwner.h"

// Stand-ins for the signature units, which live in layers above the scanner: the database only
// owns them, so a test hands it a small record of its own under the unit's type and gets told
// when the database destroys it.
struct FakeUnit {
  uint32_t id = 0;
};

// Destruction counts by unit id, set by a test that wants them (ids below the array's size).
inline std::atomic<int>* fakeUnitDestroyCounts = nullptr;
inline std::atomic<int64_t> fakeUnitsAlive{0};

inline void destroyFakeUnit(void* unit) {
  FakeUnit* fake = static_cast<FakeUnit*>(unit);
  if (fakeUnitDestroyCounts) fakeUnitDestroyCounts[fake->id].fetch_add(1);
  fakeUnitsAlive.fetch_sub(1);
  delete fake;
}

inline UnitOwner<void> fakeUnit(uint32_t id = 0) {
  fakeUnitsAlive.fetch_add(1);
  return UnitOwner<void>(new FakeUnit{id}, &destroyFakeUnit);
}

inline uint32_t fakeUnitId(const UnitOwner<void>& owner) { return reinterpret_cast<const FakeUnit*>(owner.get())->id; }
