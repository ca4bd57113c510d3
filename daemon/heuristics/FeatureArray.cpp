/*
 * Bounds-checked writes into one slice of a shared row, appended at a cursor or placed by index.
 */
#include "heuristics/FeatureArray.h"

namespace Kestrival {

void FeatureArray::add(std::int64_t value) {
  if (cursor < 0 || cursor >= size) throw OutOfRegionException();
  values[static_cast<std::size_t>(start) + static_cast<std::size_t>(cursor)] = value;
  ++cursor;
}

// Leaves the cursor alone, so a region filled through set instead of add does not pass
// checkFilled.
void FeatureArray::set(std::int32_t index, std::int64_t value) {
  if (index < 0 || index >= size) throw OutOfRegionException();
  values[static_cast<std::size_t>(start) + static_cast<std::size_t>(index)] = value;
}

void FeatureArray::checkFilled() const {
  if (cursor != size) {
    throw Exception("Not all " + std::to_string(size) + " features were filled: Only " + std::to_string(cursor) +
                    " was added");
  }
}

}  // namespace Kestrival
