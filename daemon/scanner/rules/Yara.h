#pragma once

#include <cstdint>

// The process-wide life of the YARA library: the worker initialises it before the service
// body runs and finalises it afterwards. Callers serialise these calls.
namespace Yara {

// 0, or -1 when the library was initialised already or its initialisation failed.
int32_t initialize();
// 0, or -1 when the library is not initialised.
int32_t finalize();
bool isInitialized();

}  // namespace Yara
