// Feeds an arbitrary entry text to the bundle's line readers: the signature-list reader first
// (with the later-bundle name rewrite when the first byte is odd), then the other line readers
// over the same entry. The readers' objects live across inputs and are made afresh now and
// then, so the matchers and the name cache don't grow without end. The same bytes are then read
// as each of the five hash-record kinds, merged.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "scanner/core/Scanner.h"
#include "signatures/SignatureBundle.h"
#include "generation/EntryReaders.h"
#include "generation/GenerationObjects.h"
#include "generation/HashRecordMerge.h"
#include "generation/OpenEntry.h"
#include "support/BuildBeforeFuzzing.h"
#include "support/ScratchDirectory.h"

namespace {

constexpr int kInputsPerGeneration = 256;

const std::string& scratch() { return fuzzScratchDirectory(); }

void expandToItself(std::vector<std::wstring>& paths, const std::wstring& pattern) { paths.push_back(pattern); }

// The objects a bundle build fills, named and created as the build makes them.
std::unique_ptr<GenerationObjects> freshObjects() {
  auto objects = std::make_unique<GenerationObjects>();
  objects->construct(true, false);
  objects->setPaths(scratch() + "/g");
  objects->createAll();
  return objects;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static std::unique_ptr<GenerationObjects> objects;
  static int inputs = 0;
  if (!objects || ++inputs % kInputsPerGeneration == 0) {
    objects.reset();
    ScannerHooks hooks;
    hooks.expandPath = expandToItself;
    Scanner::setHooks(hooks);
    objects = freshObjects();
  }
  GenerationObjects& o = *objects;
  const int32_t laterBundle = data[0] & 1;

  const std::string path = scratch() + "/entry.dat";
  {
    SignatureBundle writer;
    if (!writer.create(fuzzScratchWide(path), 1, 2, 3)) return 0;
    if (!writer.addBuffer(data + 1, size - 1, "f.sig")) return 0;
    if (!writer.close()) return 0;
  }
  SignatureBundle bundle;
  bundle.setSignatureRequired(false);
  if (!bundle.open(fuzzScratchWide(path))) return 0;

  const auto withEntry = [&bundle](auto read) {
    OpenEntry entry(bundle, "f.sig", true);
    if (entry) read(entry.stream());
  };
  withEntry([&](BundleEntryStream* s) {
    Scanner::loadTextSignatures(bundle, s, *o.names, *o.pe, *o.unknownContent, *o.anyContent, *o.script, *o.rtf, *o.pdf,
                                *o.office, *o.memorySignatures, *o.wmic, *o.malwareFlags, laterBundle);
  });
  withEntry([&](BundleEntryStream* s) { Scanner::loadApplicationControlSignatures(bundle, s, *o.names, *o.pe); });
  withEntry([&](BundleEntryStream* s) {
    Scanner::loadRegistrySignatures(bundle, s, *o.names, *o.registryPath, *o.malwareFlags, laterBundle);
  });
  withEntry([&](BundleEntryStream* s) { Scanner::loadPathSignatures(bundle, s, *o.names, *o.pathNames); });
  withEntry([&](BundleEntryStream* s) { Scanner::loadFileTypeRules(bundle, s, *o.fileTypeRules); });
  withEntry([&](BundleEntryStream* s) { Scanner::loadMitreLists(bundle, s, *o.malwareFlags); });
  withEntry([&](BundleEntryStream* s) { Scanner::loadMalwareFlags(bundle, s, *o.malwareFlags, laterBundle); });
  {
    // The same bytes as each of the five hash-record kinds at once, merged as a build merges its
    // record entries. Not into the units: each of their hash sets reserves room for a million
    // records on its first one, which under the sanitizers alone would pass the memory limit.
    std::vector<std::unique_ptr<OpenEntry>> entries;
    std::vector<HashRecordSource> sources;
    for (int32_t kind = 1; kind <= 5; ++kind) {
      entries.push_back(std::make_unique<OpenEntry>(bundle, "f.sig", false));
      if (*entries.back()) sources.push_back({entries.back()->stream(), kind});
    }
    Scanner::mergeHashRecordSources(bundle, sources, [](const HashRecord& r) {
      if (r.invalid || r.categoryIdCount > HashRecord::kMaxCategoryIds || !std::memchr(r.name, 0, sizeof r.name) ||
          !std::memchr(r.typeTag, 0, sizeof r.typeTag))
        abort();
    });
  }
  bundle.close();
  return 0;
}
