// Scanned RTF documents are hostile: the object walk and the OLE1 header checks must answer
// any bytes without reading past them, and any text handed to the object check directly too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "units/RTFAnalysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RTFAnalysis analysis;
  analysis.run(data, size);
  analysis.analyseObject(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
