#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "common/TraceCapture.h"
#include "heuristics/ModelCache.h"

// Tests of the models: a private directory for their cache files and the trace captured.
class HeuristicsTest : public testing::Test {
 protected:
  void SetUp() override { startTraceCapture(dir.path()); }
  void TearDown() override {
    if (!stopped_) stopTraceCapture(dir.path());
  }
  // The trace written so far; capturing starts again for the rest of the test.
  std::string trace() {
    std::string text = stopTraceCapture(dir.path());
    startTraceCapture(dir.path());
    return text;
  }
  std::string subModelPath(const std::string& name) const { return dir.path() + "/" + name; }

  // A cache file with the scrambling undone.
  static std::vector<std::uint8_t> plainFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& b : bytes) b ^= kModelCacheKey;
    return bytes;
  }
  static void writePlainFile(const std::string& file, std::vector<std::uint8_t> bytes) {
    for (auto& b : bytes) b ^= kModelCacheKey;
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<std::uint8_t> absentForm() { return {1, 0, 0, 0, 0, 0, 0, 0}; }

  TempDir dir;

 private:
  bool stopped_ = false;
};

// Plain cache bytes built field by field, remembering where each field ends so that tests can cut
// the file inside any field.
struct PlainCache {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> fieldEnds;  // after the version: flag, then the layout's fields

  void raw(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
  }
  PlainCache& i32(std::int32_t v) {
    raw(&v, 4);
    fieldEnds.push_back(bytes.size());
    return *this;
  }
  PlainCache& doubles(const std::vector<double>& v) {
    raw(v.data(), v.size() * 8);
    fieldEnds.push_back(bytes.size());
    return *this;
  }
  PlainCache& names(const std::vector<std::string>& list) {
    for (const std::string& name : list) {
      char buffer[60] = {};
      std::memcpy(buffer, name.data(), name.size());
      raw(buffer, 60);
    }
    fieldEnds.push_back(bytes.size());
    return *this;
  }
  PlainCache& ints(const std::vector<std::int32_t>& v) {
    raw(v.data(), v.size() * 4);
    fieldEnds.push_back(bytes.size());
    return *this;
  }
  PlainCache& floats(const std::vector<double>& v) {
    for (const double d : v) {
      const float f = static_cast<float>(d);
      raw(&f, 4);
    }
    fieldEnds.push_back(bytes.size());
    return *this;
  }
  static PlainCache loadedHead() {
    PlainCache c;
    std::int32_t version = 1;
    c.raw(&version, 4);
    c.i32(1);
    return c;
  }
};
