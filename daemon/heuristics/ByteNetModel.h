#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "heuristics/ByteNet.h"
#include "heuristics/PeModel.h"

class PeParser;

// The byte network model (type 10): four small networks over a file's raw bytes ("t1", "t2",
// "t3", "s"), whose outputs (with the PE feature row appended where a network asks for it) are
// scored and named by a PE model of its own. A tree sub-model is used only together with the
// network of the same name.
class ByteNetModel {
 public:
  using Versions = PeModel::Versions;

  ByteNetModel();
  ByteNetModel(const ByteNetModel&) = delete;
  ByteNetModel& operator=(const ByteNetModel&) = delete;
  ~ByteNetModel();

  // Network paths base + "_vpt1" .. "_vps"; the PE part's base + "_vcpt1" .. "_vcpc".
  void setPath(const std::string& base);
  // Always false: the unit holding this model is never taken from its files.
  bool exists() const { return false; }

  // isS non-zero loads network "s"; otherwise number 1 to 3 loads that network.
  bool loadNet(const double* values, std::size_t count, int isS, int number);
  // The PE part's bundle loaders.
  bool loadTreeModel(const double* values, std::size_t count, int isS, int number) {
    return pe_.loadTreeModel(values, count, isS, number);
  }
  bool loadClassModel(const double* values, std::size_t count) { return pe_.loadClassModel(values, count); }

  // Caches: networks t1, t2, t3, s, then the PE part's five.
  void save() const;
  // Reads networks s, t2, t3, t1; the PE part only when t1's network was read.
  bool load();

  // bytes and length are the whole file, pe its parsed image. The export row receives the
  // outputs bit for bit (doubles in 8-byte slots). A PE feature group that breaks its table entry
  // raises a Kestrival exception, as in PeModel::classify. versions (may be null) receives this
  // call's own layers.
  ModelVerdict classify(std::int32_t preferred, const std::uint8_t* bytes, std::uint64_t length, const PeParser& pe,
                        std::vector<std::int64_t>* exportRow, bool exportSwitch, bool exportOnly,
                        Versions* versions = nullptr);

  // The layer the latest classify (of any thread) scored with; 0 before any.
  std::int32_t treeModelVersion() const { return pe_.treeModelVersion(); }
  // The layer of "s" while both its halves are in service, else 0.
  std::int32_t stModelVersion() const;

  PeModel& pePart() { return pe_; }
  // Network 1 to 3, or "s" for any other number.
  ByteNet& net(int number) { return number == 1 ? t1_ : number == 2 ? t2_ : number == 3 ? t3_ : s_; }

 private:
  bool bothLoaded(int number);

  PeModel pe_;
  ByteNet t1_, t2_, t3_, s_;
};
