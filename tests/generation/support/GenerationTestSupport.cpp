/*
 * Starts the scanner on a temporary data directory for each test and drives it from freshly
 * written bundles. Bundles and sample files go to a separate work directory, so the listing of the
 * data directory shows none of them. A build writes its bundle, opens it and hands it to the
 * scanner; a scan then takes a unit from the current database and returns the detection names. The
 * free functions at the end produce the record bytes that tests can pass as bundle members.
 */
#include "generation/support/GenerationTestSupport.h"

#include <dirent.h>

#include <cstdio>
#include <fstream>

#include "common/TraceCapture.h"

#include "units/Engine2Database.h"
#include "foundation/Log.h"
#include "foundation/Md5Digest.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "scanner/core/FileScanRequest.h"
#include "signatures/NameCache.h"
#include "signatures/SignatureBundle.h"
#include "units/EngineUnits.h"

void GenerationFixture::SetUp() { Scanner::begin(fromUtf8(data.path() + "/").c_str()); }

void GenerationFixture::TearDown() {
  Scanner::end();
  // Default hooks are put back so that hooks set by one test do not reach the next.
  Scanner::setHooks(ScannerHooks());
}

std::string GenerationFixture::writeBundle(const std::string& name, uint32_t fts, uint32_t fv1, uint32_t fv2,
                                           const BundleMembers& members) {
  const std::string path = work.file(name);
  SignatureBundle bundle;
  EXPECT_TRUE(bundle.create(fromUtf8(path), fts, fv1, fv2));
  for (const auto& [entry, bytes] : members) EXPECT_TRUE(bundle.addBuffer(bytes.data(), bytes.size(), entry));
  EXPECT_TRUE(bundle.close());
  return path;
}

bool GenerationFixture::buildFrom(const BundleMembers& members, uint32_t fts, uint32_t fv1, uint32_t fv2) {
  SignatureBundle bundle;
  bundle.setSignatureRequired(false);
  // The signature requirement has to be off before this open, since the bundle just written is
  // unsigned.
  if (!bundle.open(fromUtf8(writeBundle("build.dat", fts, fv1, fv2, members)))) return false;
  return Scanner::initBundle({&bundle});
}

std::set<std::string> GenerationFixture::generationFiles() const {
  std::set<std::string> names;
  if (DIR* listing = opendir(data.path().c_str())) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      // Searching backwards from position 0 can match only at the start, so a name with the prefix
      // further in is left out.
      if (name.rfind("vexo_004_", 0) == 0) names.insert(name);
    }
    closedir(listing);
  }
  return names;
}

std::vector<std::string> GenerationFixture::scanAny(const std::string& bytes) { return scanWith(true, bytes, {}); }

std::vector<std::string> GenerationFixture::scanUnknown(const std::string& bytes, const std::set<std::string>& tags) {
  return scanWith(false, bytes, tags);
}

std::vector<std::string> GenerationFixture::scanWith(bool any, const std::string& bytes,
                                                     const std::set<std::string>& tags) {
  // The counter gives each scan its own file: sample0.bin, then sample1.bin.
  const std::string path = work.file("sample" + std::to_string(samples_++) + ".bin");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the scan reads it.
  std::ofstream(path, std::ios::binary) << bytes;
  std::vector<std::string> names;
  Scanner::DatabaseReference database;
  // No database, no unit and no detection all give the same empty list.
  if (!database) return names;
  Engine2Database* unit = any ? unitOf<UnitSlot::AnyContent>(*database) : unitOf<UnitSlot::UnknownContent>(*database);
  if (!unit) return names;
  FileScanRequest request;
  request.flags = kScanVirus;
  request.options = kOptionBytePatterns;
  request.path = fromUtf8(path);
  int32_t settled = 0;
  const DetectionList found = unit->scan(-1, *namesOf(*database), request, &settled, nullptr, tags);
  for (size_t i = 0; i < found.size(); ++i) names.push_back(toUtf8(found[i].name));
  return names;
}

void GenerationFixture::startTrace() { startTraceCapture(work.path()); }

std::string GenerationFixture::stopTrace() { return stopTraceCapture(work.path()); }

std::string hashRecordV2(const std::string& name, const std::string& tag, const std::string& fileBytes) {
  // Each length is a single byte, so a name or tag must stay within 255 bytes. Name "A.B", tag
  // "pe" and a 5-byte file give 1 + 3 + 1 + 2 + 4 + 16 = 27 bytes.
  return std::string(1, static_cast<char>(name.size())) + name + std::string(1, static_cast<char>(tag.size())) + tag +
         le32(static_cast<uint32_t>(fileBytes.size())) + md5Of(fileBytes);
}

std::string hashRecordV1(const std::string& name, const std::string& fileBytes) {
  return std::string(1, static_cast<char>(name.size())) + name + le32(static_cast<uint32_t>(fileBytes.size())) +
         md5Of(fileBytes);
}

std::vector<uint8_t> readAllBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, just as an empty file does.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
