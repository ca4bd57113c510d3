#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/TempDir.h"
#include "generation/support/RecordBytes.h"
#include "scanner/core/Scanner.h"
#include "generation/GenerationBuild.h"

// Shared pieces of the generation builder tests: a data directory with the scanner started on
// it, bundles written with the bundle writer (unsigned; the readers here don't ask for a
// signature), the data directory's generation files, and scans through the "_unk" and "_any"
// units of the current database.

using BundleMembers = std::vector<std::pair<std::string, std::string>>;

class GenerationFixture : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Writes an unsigned bundle into the test directory (not the data directory) and returns its
  // path.
  std::string writeBundle(const std::string& name, uint32_t fts, uint32_t fv1, uint32_t fv2,
                          const BundleMembers& members);
  // One build from one freshly written bundle.
  bool buildFrom(const BundleMembers& members, uint32_t fts = 0x65000001, uint32_t fv1 = 0x00010002,
                 uint32_t fv2 = 0x00030004);

  // Names in the data directory that start with the generation prefix, sorted.
  std::set<std::string> generationFiles() const;
  std::string dataPath(const std::string& name) const { return data.file(name); }

  // Names of the detections of the current database's "_any" (or "_unk") unit on a file of
  // the given bytes. With tags, only names carrying one of them are kept.
  std::vector<std::string> scanAny(const std::string& bytes);
  std::vector<std::string> scanUnknown(const std::string& bytes, const std::set<std::string>& tags);

  // Turns trace lines on (they go to standard error) and captures them until stopTrace.
  void startTrace();
  std::string stopTrace();

  TempDir work;  // bundles and sample files
  TempDir data;  // the scanner's data directory

 private:
  std::vector<std::string> scanWith(bool any, const std::string& bytes, const std::set<std::string>& tags);
  int samples_ = 0;
};

// A ".bmd5_v2" record: name, type tag, file size and MD5.
std::string hashRecordV2(const std::string& name, const std::string& tag, const std::string& fileBytes);
// A ".bmd5" record (tag "pe").
std::string hashRecordV1(const std::string& name, const std::string& fileBytes);
std::vector<uint8_t> readAllBytes(const std::string& path);
