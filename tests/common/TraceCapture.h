#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "foundation/support/LogTestHooks.h"

// Trace lines go to standard error only while the data directory holds a trace document that
// switches them on; these make `directory` the data directory with such a document and capture
// standard error until the stop, which removes the document again.
inline void startTraceCapture(const std::string& directory) {
  std::ofstream(directory + "/debugConfigJson") << "{\"EnabledOutputDebugString\":true}";
  dataDirectory = fromUtf8(directory + "/");
  resetTraceGateForTesting();
  testing::internal::CaptureStderr();
}

inline std::string stopTraceCapture(const std::string& directory) {
  std::string text = testing::internal::GetCapturedStderr();
  std::remove((directory + "/debugConfigJson").c_str());
  resetTraceGateForTesting();
  return text;
}
