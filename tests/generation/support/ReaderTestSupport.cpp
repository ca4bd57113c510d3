/*
 * Prepares empty unit files and a name cache under one path prefix, and a bundle whose entries
 * tests read into them. A test opens the bundle, takes entry streams from it and then checks what
 * was stored. Both lookups finish the name cache first, and matching also saves the matcher, so
 * filling comes before looking up. Teardown closes the bundle before it ends the scanner.
 */
#include "generation/support/ReaderTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/TraceCapture.h"

#include "foundation/Log.h"
#include "foundation/Md5Digest.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "scanner/core/Scanner.h"

void ReaderFixture::SetUp() {
  Scanner::begin(fromUtf8(data.path() + "/").c_str());
  const std::string base = work.file("g");
  names.setPath(base + "_nc");
  // A failed assertion leaves SetUp at once; GoogleTest then skips the test body but still runs
  // TearDown.
  ASSERT_TRUE(names.create());
  pe.setPath(base + "_pe");
  unk.setPath(base + "_unk");
  any.setPath(base + "_any");
  script.setPath(base + "_script");
  rtf.setPath(base + "_rtf");
  pdf.setPath(base + "_pdf");
  ole.setPath(base + "_ole");
  memory.setPath(base + "_mems");
  wmic.setPath(base + "_wmic");
  registry.setPath(base + "_registry");
  fns.setPath(base + "_fns");
  ASSERT_TRUE(pe.create());
  ASSERT_TRUE(unk.create());
  ASSERT_TRUE(any.create());
  ASSERT_TRUE(script.create());
  ASSERT_TRUE(rtf.create());
  ASSERT_TRUE(pdf.create());
  ASSERT_TRUE(ole.create());
  ASSERT_TRUE(memory.create());
  ASSERT_TRUE(wmic.create());
  ASSERT_TRUE(registry.create());
  ASSERT_TRUE(fns.create());
}

void ReaderFixture::TearDown() {
  // A test may never have opened the bundle, or SetUp may have stopped early.
  if (bundle.isOpen()) bundle.close();
  Scanner::end();
  Scanner::setHooks(ScannerHooks());
}

void ReaderFixture::startTrace() { startTraceCapture(work.path()); }

std::string ReaderFixture::stopTrace() { return stopTraceCapture(work.path()); }

void ReaderFixture::openBundle(const Members& members) {
  const std::string path = work.file("readers.dat");
  {
    // The inner scope destroys the writer before the same file is opened for reading.
    SignatureBundle writer;
    ASSERT_TRUE(writer.create(fromUtf8(path), 0x65000001, 1, 2));
    for (const auto& [name, bytes] : members) ASSERT_TRUE(writer.addBuffer(bytes.data(), bytes.size(), name));
    ASSERT_TRUE(writer.close());
  }
  bundle.setSignatureRequired(false);
  ASSERT_TRUE(bundle.open(fromUtf8(path)));
}

BundleEntryStream* ReaderFixture::entry(const std::string& name) {
  BundleEntryStream* stream = bundle.openEntry(name);
  EXPECT_NE(stream, nullptr) << name;
  // A missing entry is recorded as a failure but does not stop the test, so the caller can receive
  // null.
  if (stream) bundle.setCacheLimit(1, stream);
  return stream;
}

void ReaderFixture::finishNames() {
  if (namesFinished_) return;
  // Set before finishing, so a failed finish is reported once and not tried again by later
  // lookups.
  namesFinished_ = true;
  EXPECT_TRUE(names.finish());
}

std::vector<std::string> ReaderFixture::namesFound(BinarySignatureMatcher& matcher, const std::string& bytes) {
  finishNames();
  // Matchers are remembered by address, so each is saved on its first lookup only and later calls
  // go straight to matching.
  if (std::find(saved_.begin(), saved_.end(), &matcher) == saved_.end()) {
    matcher.save();
    saved_.push_back(&matcher);
  }
  std::vector<std::string> found;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (uint32_t id : matcher.match(data, bytes.size(), nullptr, nullptr, false)) found.push_back(names.nameOf(id));
  return found;
}

std::vector<std::string> ReaderFixture::namesInOrder() {
  finishNames();
  std::vector<std::string> out;
  uint32_t id = 0;
  for (;;) {
    const std::string name = names.nameOf(id);
    if (name.empty()) break;
    out.push_back(name);
    // An id is the name's offset in the cache, and each record takes 4 bytes plus the name. With
    // "abc" at 0 the next id is 7; the first empty name ends the walk.
    id += 4 + static_cast<uint32_t>(name.size());
  }
  return out;
}

int32_t matcherCount(const BinarySignatureMatcher* matcher) { return matcher ? matcher->signatureCount() : -1; }
