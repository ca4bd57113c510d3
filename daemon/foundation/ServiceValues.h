#pragma once

#include <string>

// Process-wide values that belong to the service core. The foundation reads them; the service
// body sets them once at start, before any other thread exists (tests set them to temporary
// places).

// The data directory with its trailing '/'. Other code builds paths by appending a file name.
extern std::wstring dataDirectory;

// Chooses the process locale (all categories): "en_US.utf8", or "C.UTF-8" when that locale is
// not installed. Returns the name of the locale selected, or nullptr when neither exists.
const char* selectProcessLocale();

// Writes the trace document "debugConfigJson" into the data directory with trace switched on,
// unless a regular file of that name is already there. Failures are ignored.
void prepareTraceConfig();
