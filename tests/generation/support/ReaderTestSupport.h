#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "units/Engine1Database.h"
#include "units/Engine2Database.h"
#include "units/Engine3Database.h"
#include "units/Engine5Database.h"
#include "units/Engine7Database.h"
#include "units/FnsDatabase.h"
#include "units/RegistryPathDatabase.h"
#include "units/RtfDatabase.h"
#include "units/ScriptDatabase.h"
#include "units/WmicPathDatabase.h"
#include <gtest/gtest.h>

#include <utility>

#include "common/TempDir.h"
#include "generation/support/RecordBytes.h"
#include "scanner/rules/MalwareFlagTable.h"
#include "scanner/rules/RulePatternSet.h"
#include "signatures/NameCache.h"
#include "signatures/SignatureBundle.h"

// The objects an entry reader fills, created under a private directory, and a bundle to read
// entries from. Names are looked up after finishNames; byte signatures are found by matching
// a buffer after the matcher was saved.
class ReaderFixture : public ::testing::Test {
 protected:
  using Members = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override;
  void TearDown() override;

  // Turns trace lines on (they go to standard error) and captures them until stopTrace.
  void startTrace();
  std::string stopTrace();

  // Writes an unsigned bundle with the entries and opens it for reading.
  void openBundle(const Members& members);
  // An entry of the open bundle, opened as the builder opens line entries (cache limit 1).
  BundleEntryStream* entry(const std::string& name);
  void closeEntry(BundleEntryStream* stream) { bundle.closeEntry(stream); }

  void finishNames();
  // The stored names the matcher finds in the buffer (saving it on first use).
  std::vector<std::string> namesFound(BinarySignatureMatcher& matcher, const std::string& bytes);
  // Every stored name in the order it was added to the cache.
  std::vector<std::string> namesInOrder();

  TempDir work;  // bundles, unit files, trace settings
  TempDir data;  // the scanner's data directory
  SignatureBundle bundle;
  NameCache names;
  MalwareFlagTable flags;
  RulePatternSet rules;
  Engine1Database pe;
  Engine2Database unk;
  Engine2Database any;
  ScriptDatabase script;
  RtfDatabase rtf;
  Engine3Database pdf;
  Engine7Database ole;
  Engine5Database memory;
  WmicPathDatabase wmic;
  RegistryPathDatabase registry;
  FnsDatabase fns;

 private:
  std::vector<BinarySignatureMatcher*> saved_;
  bool namesFinished_ = false;
};

// The matcher's signature count, -1 for a unit without that matcher.
int32_t matcherCount(const BinarySignatureMatcher* matcher);
