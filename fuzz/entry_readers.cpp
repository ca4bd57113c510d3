// Feeds an arbitrary entry text to the bundle's line readers: the signature-list reader first
// (with the later-bundle name rewrite when the first byte is odd), then the other line readers
// over the same entry. The readers' objects live across inputs and are made afresh now and
// then, so the matchers and the name cache don't grow without end. The same bytes are then read
// as each of the five hash-record kinds.
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engines/units/Engine1Database.h"
#include "engines/units/Engine2Database.h"
#include "engines/units/Engine3Database.h"
#include "engines/units/Engine5Database.h"
#include "engines/units/Engine7Database.h"
#include "engines/units/FnsDatabase.h"
#include "engines/units/RegistryPathDatabase.h"
#include "engines/units/RtfDatabase.h"
#include "engines/units/ScriptDatabase.h"
#include "engines/units/WmicPathDatabase.h"
#include "foundation/TextEncoding.h"
#include "scanner/MalwareFlagTable.h"
#include "scanner/RulePatternSet.h"
#include "scanner/Scanner.h"
#include "signatures/NameCache.h"
#include "signatures/SignatureBundle.h"
#include "signatures/generation/EntryReaders.h"
#include "signatures/generation/HashRecordMerge.h"

namespace {

constexpr int kInputsPerGeneration = 256;

const std::string& scratch() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/vexo-fuzz-readers-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

void expandToItself(std::vector<std::wstring>& paths, const std::wstring& pattern) { paths.push_back(pattern); }

struct Objects {
  Objects() {
    const std::string base = scratch() + "/g";
    names.setPath(base + "_nc");
    names.create();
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
    pe.create();
    unk.create();
    any.create();
    script.create();
    rtf.create();
    pdf.create();
    ole.create();
    memory.create();
    wmic.create();
    registry.create();
    fns.create();
  }

  NameCache names;
  MalwareFlagTable flags;
  RulePatternSet rules;
  Engine1Database pe;
  Engine2Database unk, any;
  ScriptDatabase script;
  RtfDatabase rtf;
  Engine3Database pdf;
  Engine7Database ole;
  Engine5Database memory;
  WmicPathDatabase wmic;
  RegistryPathDatabase registry;
  FnsDatabase fns;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static std::unique_ptr<Objects> objects;
  static int inputs = 0;
  if (!objects || ++inputs % kInputsPerGeneration == 0) {
    objects.reset();
    ScannerHooks hooks;
    hooks.expandPath = expandToItself;
    Scanner::setHooks(hooks);
    objects = std::make_unique<Objects>();
  }
  Objects& o = *objects;
  const int32_t laterBundle = data[0] & 1;

  const std::string path = scratch() + "/entry.dat";
  {
    SignatureBundle writer;
    if (!writer.create(fromUtf8(path), 1, 2, 3)) return 0;
    if (!writer.addBuffer(data + 1, size - 1, "f.sig")) return 0;
    if (!writer.close()) return 0;
  }
  SignatureBundle bundle;
  bundle.setSignatureRequired(false);
  if (!bundle.open(fromUtf8(path))) return 0;

  const auto withEntry = [&bundle](auto read) {
    BundleEntryStream* stream = bundle.openEntry("f.sig");
    if (!stream) return;
    bundle.setCacheLimit(1, stream);
    read(stream);
    bundle.closeEntry(stream);
  };
  withEntry([&](BundleEntryStream* s) {
    Scanner::loadTextSignatures(bundle, s, o.names, o.pe, o.unk, o.any, o.script, o.rtf, o.pdf, o.ole, o.memory,
                                o.wmic, o.flags, laterBundle);
  });
  withEntry([&](BundleEntryStream* s) { Scanner::loadApplicationControlSignatures(bundle, s, o.names, o.pe); });
  withEntry([&](BundleEntryStream* s) {
    Scanner::loadRegistrySignatures(bundle, s, o.names, o.registry, o.flags, laterBundle);
  });
  withEntry([&](BundleEntryStream* s) { Scanner::loadPathSignatures(bundle, s, o.names, o.fns); });
  withEntry([&](BundleEntryStream* s) { Scanner::loadFileTypeRules(bundle, s, o.rules); });
  withEntry([&](BundleEntryStream* s) { Scanner::loadMitreLists(bundle, s, o.flags); });
  withEntry([&](BundleEntryStream* s) { Scanner::loadMalwareFlags(bundle, s, o.flags, laterBundle); });
  static HashRecord record;
  for (int32_t kind = 1; kind <= 5; ++kind) {
    withEntry([&](BundleEntryStream* s) {
      do {
        Scanner::readHashRecord(bundle, s, kind, record);
      } while (!record.invalid);
    });
  }
  bundle.close();
  return 0;
}
