#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scanner/ModelVerdict.h"

struct PdfDocument;

// The heuristic models of the signature units. They hold no model yet: the model engines have
// not landed, so each keeps only its part path and answers the frame the way a model without
// sub-models does. No sub-model cache can be missing, so exists and load answer true and save
// writes nothing -- except the byte-net model, which never answers true to exists and cannot
// load without its first network.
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

class PeModel : public ModelStandIn {};
class DocModel : public ModelStandIn {};
class ScriptModel : public ModelStandIn {};
// The PDF model reads a parsed document; with no sub-models it answers the empty verdict.
class PdfModel : public ModelStandIn {
 public:
  void classify(ModelVerdict& verdict, const std::string& /*exportHeader*/, int32_t /*preferred*/,
                uint64_t /*fileSize*/, std::vector<int64_t>* /*exportRow*/, const PdfDocument& /*document*/,
                bool /*exportSwitch*/, bool /*exportOnly*/) const {
    verdict = ModelVerdict();
  }
};

class ByteNetModel : public ModelStandIn {
 public:
  // Always false, so a unit holding this model is never taken from its files.
  bool exists() const { return false; }
  // False: there is no first network to load.
  bool load() { return false; }
};
