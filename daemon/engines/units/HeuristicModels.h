#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "heuristics/DocModel.h"
#include "heuristics/PdfModel.h"
#include "heuristics/PeModel.h"
#include "heuristics/ScriptModel.h"
#include "parsers/VbaStream.h"
#include "scanner/ModelVerdict.h"

class PeParser;

// The heuristic models of the signature units. The PE, document, PDF and script models are the
// real ones (daemon/heuristics/); the byte-net model is still a stand-in that keeps only its part
// path and answers the frame the way a model without sub-models does: it never answers true to
// exists and cannot load without its first network.
// What every model stand-in holds: its part path.
class ModelStandIn {
 public:
  void setPath(const std::string& partPath) { path_ = partPath; }
  bool exists() const { return true; }
  bool load() { return true; }
  void save() {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ByteNetModel : public ModelStandIn {
 public:
  // Always false, so a unit holding this model is never taken from its files.
  bool exists() const { return false; }
  // False: there is no first network to load.
  bool load() { return false; }
  // No network: the empty verdict, and its scoring part has no versions.
  ModelVerdict classify(int32_t /*preferred*/, const uint8_t* /*bytes*/, uint64_t /*length*/, const PeParser& /*pe*/,
                        std::vector<int64_t>* /*exportRow*/, bool /*exportRowWanted*/, bool /*exportOnly*/) const {
    return {};
  }
  int32_t treeModelVersion() const { return 0; }
  int32_t stModelVersion() const { return 0; }
};
