// Stand-in until the script engine lands: the script unit finds nothing in a buffer.
#include "engines/units/ScriptDatabase.h"

bool ScriptDatabase::scanBuffer(const uint8_t* /*bytes*/, uint64_t /*size*/, uint64_t /*evaluationLength*/,
                                NameCache& /*names*/, const std::wstring& /*path*/, uint32_t /*options*/,
                                int32_t* /*contentSkipped*/, const std::atomic<int32_t>* /*stop*/,
                                DetectionList& /*list*/) {
  return true;
}
