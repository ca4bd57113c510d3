// Bundles and patch deltas arrive from the management server before anything in them is
// authenticated: open arbitrary bytes as a bundle (validated, and walked without validation),
// read every entry through streams and lines, and apply arbitrary bytes as a BSDIFF40 delta.
// Whatever opens validated is packed again, entry by entry in small chunks, and must read back
// the same; and a delta made from the delta base to a small input that starts with 'D' must patch
// back to it (making a delta costs a hundred times a read, so only those inputs make one).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "signatures/BundlePatch.h"
#include "signatures/SignatureBundle.h"
#include "support/ScratchDirectory.h"

namespace {

std::string scratchPath(const char* suffix) { return fuzzScratchDirectory() + "/bundle" + suffix; }

bool writeAll(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

void readEverything(SignatureBundle& bundle, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    BundleEntryStream* stream = bundle.openEntry(name);
    if (!stream) continue;
    char line[64];
    while (bundle.readLine(line, sizeof line, stream)) {
    }
    bundle.seek(stream, 0, SEEK_END);
    bundle.seek(stream, -1, SEEK_CUR);
    if (bundle.tell(stream) < -1) __builtin_trap();
    bundle.seek(stream, 0, SEEK_SET);
    bundle.setCacheLimit(1, stream);
    uint8_t piece[4096];
    while (bundle.read(piece, 1, sizeof piece, stream) > 0) {
    }
    bundle.closeEntry(stream);
  }
}

// Every entry copied into a new bundle of small chunks, which reopens with the same entries.
void repack(SignatureBundle& bundle, const std::vector<std::string>& names) {
  uint32_t fts = 0, fv1 = 0, fv2 = 0;
  if (!bundle.headerWords(&fts, &fv1, &fv2)) __builtin_trap();
  const std::wstring path = fuzzScratchWide(scratchPath(".copy"));
  {
    SignatureBundle copy;
    if (!copy.create(path, fts, fv1, fv2) || !copy.setChunkSize(64)) return;
    for (const auto& name : names) {
      BundleEntryStream* stream = bundle.openEntry(name);
      if (!stream) continue;
      const bool copied = copy.copyEntry(bundle, stream, name);
      bundle.closeEntry(stream);
      if (!copied) return;
    }
    if (!copy.close()) return;
  }
  SignatureBundle again;
  again.setSignatureRequired(false);
  if (!again.open(path)) __builtin_trap();
  std::string was, is;
  for (const auto& name : names)
    if (bundle.readWholeEntry(name, was) != again.readWholeEntry(name, is) || was != is) __builtin_trap();
}

// A small bundle whose one member is the old side of fuzzed deltas.
const std::wstring& deltaBase() {
  static const std::wstring path = [] {
    const std::wstring wide = fuzzScratchWide(scratchPath(".base"));
    SignatureBundle writer;
    const std::string member(300, 'm');
    writer.create(wide, 1, 2, 3);
    writer.addBuffer(member.data(), member.size(), "m");
    writer.close();
    return wide;
  }();
  return path;
}

// The delta from the base member to bytes, applied to the base member, gives the bytes back.
void diffRoundTrip(const uint8_t* data, size_t size) {
  SignatureBundle base;
  base.setSignatureRequired(false);
  if (!base.open(deltaBase())) return;
  const std::wstring delta = fuzzScratchWide(scratchPath(".delta"));
  const std::vector<uint8_t> wanted(data, data + size);
  if (!bsdiffToFile(std::vector<uint8_t>(300, 'm'), wanted, delta)) return;
  BundleEntryStream* stream = base.openEntry("m");
  std::vector<uint8_t> produced;
  const bool patched = bspatchEntry(base, stream, delta, produced);
  base.closeEntry(stream);
  if (!patched || produced != wanted) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = scratchPath(".in");
  if (!writeAll(path, data, size)) return 0;
  const std::wstring wide = fuzzScratchWide(path);

  if (size >= 8 && std::string(reinterpret_cast<const char*>(data), 8) == "BSDIFF40") {
    SignatureBundle base;
    base.setSignatureRequired(false);
    if (base.open(deltaBase())) {
      BundleEntryStream* stream = base.openEntry("m");
      std::vector<uint8_t> produced;
      bspatchEntry(base, stream, wide, produced);
      base.closeEntry(stream);
    }
  } else {
    if (size <= 16384 && data[0] == 'D') diffRoundTrip(data, size);
    uint32_t fts = 0, fv1 = 0, fv2 = 0;
    SignatureBundle::peekHeader(wide, &fts, &fv1, &fv2);
    SignatureBundle validated;
    validated.setSignatureRequired(false);
    if (validated.open(wide)) {
      readEverything(validated, validated.entryNames());
      repack(validated, validated.entryNames());
    }
    SignatureBundle walked;
    if (walked.open(wide, true)) {
      readEverything(walked, {"sig.count", "INFO", "m"});
      walked.extractEntry(scratchPath(".out"), "sig.count");
    }
  }
  std::remove(path.c_str());
  return 0;
}
