#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace Kestrival {

// Raised when a feature group leaves its region short: the row would hold a stale zero where the
// trained models expect a value, so the row is not handed on.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  ~Exception() override = default;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The window through which one feature group writes its own region of the PE feature row. It
// refuses every write outside the region, so a group can never overwrite its neighbour's values.
class FeatureArray {
 public:
  // Deliberately unrelated to Kestrival::Exception: a write outside the region is a different
  // fault from a region left short.
  class OutOfRegionException : public std::exception {
   public:
    ~OutOfRegionException() override = default;
    const char* what() const noexcept override { return "Out of FeatureArray bound."; }
  };

  FeatureArray(std::vector<std::int64_t>& values, std::int32_t start, std::int32_t size)
      : values(values), start(start), cursor(0), size(size) {}

  void add(std::int64_t value);
  void set(std::int32_t index, std::int64_t value);
  void checkFilled() const;

  std::vector<std::int64_t>& values;
  std::int32_t start;
  std::int32_t cursor;
  std::int32_t size;
};

}  // namespace Kestrival
