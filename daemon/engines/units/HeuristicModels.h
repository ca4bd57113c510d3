#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "parsers/VbaStream.h"
#include "scanner/ModelVerdict.h"

class PeParser;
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

// Without sub-models the PE model extracts no features: every image gets the empty verdict,
// and no tree or second-opinion model has a version.
class PeModel : public ModelStandIn {
 public:
  ModelVerdict classify(int32_t /*preferred*/, std::vector<int64_t>* /*exportRow*/, const PeParser& /*pe*/,
                        bool /*exportRowWanted*/, bool /*exportOnly*/) const {
    return {};
  }
  int32_t treeModelVersion() const { return 0; }
  int32_t stModelVersion() const { return 0; }
};
class DocModel : public ModelStandIn {
 public:
  // The document model: preferred tree model, an export row (may be null), the streams of one
  // document's VBA storages, the export switch and the export-only switch. Without sub-models
  // no features are scored, so every document gets the empty verdict.
  void classify(ModelVerdict& verdict, int32_t /*preferred*/, std::vector<int64_t>* /*exportRow*/,
                const std::vector<VbaStream>& /*streams*/, bool /*exportFeatures*/, bool /*exportOnly*/) const {
    verdict = ModelVerdict{};
  }
};
class ScriptModel : public ModelStandIn {
 public:
  // Scores a script, its type chosen by the file name's extension. With no sub-model to score
  // with, every script gets the empty verdict.
  void classify(ModelVerdict& verdict, const std::string& /*exportText*/, int32_t /*preferred*/,
                const uint8_t* /*bytes*/, uint64_t /*count*/, const std::string& /*fileName*/,
                std::vector<int64_t>* /*exportRow*/, bool /*exportFeatures*/, bool /*exportOnly*/) const {
    verdict = ModelVerdict{};
  }
};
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
  // No network: the empty verdict, and its scoring part has no versions.
  ModelVerdict classify(int32_t /*preferred*/, const uint8_t* /*bytes*/, uint64_t /*length*/, const PeParser& /*pe*/,
                        std::vector<int64_t>* /*exportRow*/, bool /*exportRowWanted*/, bool /*exportOnly*/) const {
    return {};
  }
  int32_t treeModelVersion() const { return 0; }
  int32_t stModelVersion() const { return 0; }
};
