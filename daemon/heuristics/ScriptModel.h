#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "heuristics/ModelParts.h"

// The script model (type 3): one model for several script types. The file's extension picks a
// type record inside each tree sub-model; the record gives the extra words counted, the row's
// normalisation and the stages that apply. Verdicts are named after the type, so "c" is loaded
// and saved but never asked.
class ScriptModel : public ModelParts {
 public:
  ScriptModel();

  // exportHeader receives the column names of the last row extracted; bytes and count are the
  // whole script, fileName (UTF-8) gives the extension.
  void classify(ModelVerdict& verdict, std::string& exportHeader, std::int32_t preferred, const std::uint8_t* bytes,
                std::uint64_t count, const std::string& fileName, std::vector<std::int64_t>* exportRow,
                bool exportSwitch, bool exportOnly);
};
