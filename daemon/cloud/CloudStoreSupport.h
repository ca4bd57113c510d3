#pragma once

// What the two cloud stores share: their clock, the decimal reads of their configuration
// values and the way they keep a statement that cannot be compiled from reaching their callers.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "foundation/Log.h"
#include "foundation/Portability.h"
#include "foundation/SqliteException.h"

namespace cloudstore {

// Seconds since the epoch; tests put their own clock in its place.
using Clock = std::function<int64_t()>;

inline int64_t wallSeconds() { return currentTime(kTimeSeconds); }

// The leading decimal number of a stored value; 0 for an empty text or one that starts with no
// number, so a damaged value restarts its counter rather than stopping the store.
inline int64_t parseDecimal64(const std::string& text) {
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

inline uint64_t parseDecimalUnsigned(const std::string& text) {
    return static_cast<uint64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// A statement that cannot be compiled (a damaged or foreign file, a schema that is not ours)
// ends only the operation that met it: its locks are released by the unwinding, one trace line
// names the store and the operation, and the caller gets the answer of a closed store. Callers
// are the sending loops and publishing threads, which must keep running.
template <typename Result, typename Body>
Result contained(const char* store, const char* operation, Result closed, Body&& body) {
    try {
        return body();
    } catch (const SqliteEasy::SqliteException& failure) {
        debugTrace("%s: %s failed, answering as a closed store: %s\n", store, operation,
                   failure.what());
        return closed;
    }
}

template <typename Body>
void containedVoid(const char* store, const char* operation, Body&& body) {
    try {
        body();
    } catch (const SqliteEasy::SqliteException& failure) {
        debugTrace("%s: %s failed, answering as a closed store: %s\n", store, operation,
                   failure.what());
    }
}

}  // namespace cloudstore
