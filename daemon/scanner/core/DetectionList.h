#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "scanner/core/DetectionRecord.h"
#include "scanner/core/ModelVerdict.h"

// The hits one scan collects, in the order the engines reported them. Owned by whoever created
// it; the records are values, so destroying the list releases everything.
class DetectionList {
 public:
  using const_iterator = std::vector<DetectionRecord>::const_iterator;

  void append(const DetectionRecord& record) { records_.push_back(record); }
  void append(DetectionRecord&& record) { records_.push_back(std::move(record)); }
  // Every record of another list, in its order.
  void appendAll(const DetectionList& other);

  // A record named exactly so (case-sensitive); false for a null name.
  bool containsName(const wchar_t* name) const;

  // Appends up to two records for one model answer: the verdict itself when addVerdict is set
  // and its level passes the threshold of the heuristic level (then true), and the model's
  // detail as a white-listed record when addDetail is set and the value is 4.
  bool addModelVerdict(const ModelVerdict& verdict, int32_t level, bool addVerdict, bool addDetail);

  bool empty() const { return records_.empty(); }
  size_t size() const { return records_.size(); }
  void clear() { records_.clear(); }
  const DetectionRecord& operator[](size_t i) const { return records_[i]; }
  DetectionRecord& operator[](size_t i) { return records_[i]; }
  const DetectionRecord& front() const { return records_.front(); }
  const_iterator begin() const { return records_.begin(); }
  const_iterator end() const { return records_.end(); }
  const std::vector<DetectionRecord>& records() const { return records_; }

 private:
  std::vector<DetectionRecord> records_;
};

// The threshold a model's level must exceed at a heuristic level: 1 is the least sensitive.
constexpr int32_t modelThreshold(int32_t level) { return level == 1 ? 3 : level == 2 ? 2 : 1; }
