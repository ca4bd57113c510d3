/*
 * Builds a complete signature generation from a list of bundles and makes it live only after the
 * written files load back. The build mutex is held while the shared globals are copied, a set of
 * database objects is filled under a work path, and the files are saved, checked and moved to
 * their final names. There is one pass per bundle, the primary first: entry names are sorted into
 * buckets by suffix, then the buckets are read in a fixed order that also settles the signature
 * ids. On a failed build the globals are restored and the live database is not replaced.
 */
#include "generation/GenerationBuild.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "scanner/core/Scanner.h"
#include "signatures/BundleOptions.h"
#include "signatures/GenerationFiles.h"
#include "signatures/SideFileIo.h"
#include "signatures/SignatureBundle.h"
#include "signatures/TextFileIo.h"
#include "generation/EntryReaders.h"
#include "generation/GenerationObjects.h"
#include "generation/HashRecordMerge.h"
#include "generation/OpenEntry.h"

namespace Scanner {

// The passes write straight into these globals, so a failed build has to put them back. A global
// added here and set by a pass also needs a place in both Snapshot::take and Snapshot::restore.
std::string apcdText;
std::string unhkText;
std::string linitText;
std::vector<std::wstring> acwlList;
std::vector<std::wstring> cpwlList;
std::vector<std::wstring> alwlList;
std::vector<std::wstring> ahwlList;
std::vector<std::wstring> apcfgLines;
int32_t runLuaOption = 0;
int32_t unhookOption = 0;

}  // namespace Scanner

namespace {

// ---- Dispatch of entry names ----

enum Bucket {
  kSignatureLists,
  kMemoryCommandLists,
  kMemorySignatureLists,
  kPathNameLists,
  kRegistrySignatures,
  kRegistryPaths,
  kWmicPaths,
  kWmicSignatures,
  kHashV1,
  kHashV2,
  kWhitelist,
  kWhitelistV2,
  kMalwareFlags,
  kFileTypes,
  kAcwl,
  kCpwl,
  kApcd,
  kAlwl,
  kAhwl,
  kRemoteNativeRule,
  kUnhk,
  kApcfg,
  kLinit,
  kNameSet,
  kMitre,
  kMailBlackList,
  kMailBodyBlackList,
  kYara,
  kWevtl,
  kApplicationControlSignatures,
  kApplicationControlHashes,
  kApplicationControlPaths,
  kFirstModel,  // one bucket per model suffix follows: 5 each for PE, DOC, HeurScript, PDF and
                // VCPE, 4 for VPE
  kModelBuckets = 29,
  // Five kinds with 5 buckets and one with 4 make the 29 model buckets. They must stay last and in
  // this order, since the offsets in kDispatch, modelSlot and loadModel are all counted from
  // kFirstModel.
  kBucketCount = kFirstModel + kModelBuckets,
};

struct DispatchRow {
  const char* suffix;
  // In a later bundle such a row is passed over, so an entry that matches no other row is left
  // unread.
  bool primaryOnly;
  int bucket;
};

// Tested in this order; the first row that accepts a name takes it.
constexpr DispatchRow kDispatch[] = {
    {".sig", false, kSignatureLists},
    {".sig_staging", true, kSignatureLists},
    {".sig_hdncmd", true, kMemoryCommandLists},
    {".sig_hdnpe", true, kSignatureLists},
    {".sig_hdnps", true, kMemorySignatureLists},
    {".sig_hdnfns", true, kPathNameLists},
    {".sig.Registry", false, kRegistrySignatures},
    {".path.Registry", false, kRegistryPaths},
    {".mem_sig", false, kMemorySignatureLists},
    {".mem_cmd", false, kMemoryCommandLists},
    {".fns2_sig", false, kPathNameLists},
    {".paths.wmic", false, kWmicPaths},
    {".sig.wmic", false, kWmicSignatures},
    {".bmd5", false, kHashV1},
    {".bmd5_v2", false, kHashV2},
    {".bwl2", true, kWhitelist},
    {".bwl_v2", true, kWhitelistV2},
    {".bflg", false, kMalwareFlags},
    {".type", true, kFileTypes},
    {".acwl", true, kAcwl},
    {".cpwl", true, kCpwl},
    {".apcd", true, kApcd},
    {".alwl", true, kAlwl},
    {".ahwl", true, kAhwl},
    {".rnrl", true, kRemoteNativeRule},
    {".unhk", true, kUnhk},
    {".apcfg", true, kApcfg},
    {".linit", true, kLinit},
    {".ai_p_v4_t1", true, kFirstModel + 0},
    {".ai_p_v4_t2", true, kFirstModel + 1},
    {".ai_p_v4_t3", true, kFirstModel + 2},
    {".ai_p_vs", true, kFirstModel + 3},
    {".ai_p_vc", true, kFirstModel + 4},
    {".ai_d_v1_t1", true, kFirstModel + 5},
    {".ai_d_v1_t2", true, kFirstModel + 6},
    {".ai_d_v1_t3", true, kFirstModel + 7},
    {".ai_d_vs", true, kFirstModel + 8},
    {".ai_d_vc", true, kFirstModel + 9},
    {".ai_s_v1_t1", true, kFirstModel + 10},
    {".ai_s_v1_t2", true, kFirstModel + 11},
    {".ai_s_v1_t3", true, kFirstModel + 12},
    {".ai_s_vs", true, kFirstModel + 13},
    {".ai_s_vc", true, kFirstModel + 14},
    {".ai_f_v1_t1", true, kFirstModel + 15},
    {".ai_f_v1_t2", true, kFirstModel + 16},
    {".ai_f_v1_t3", true, kFirstModel + 17},
    {".ai_f_vs", true, kFirstModel + 18},
    {".ai_f_vc", true, kFirstModel + 19},
    {".ai_vp_v1_t1", true, kFirstModel + 20},
    {".ai_vp_v1_t2", true, kFirstModel + 21},
    {".ai_vp_v1_t3", true, kFirstModel + 22},
    {".ai_vp_vs", true, kFirstModel + 23},
    {".ai_vcp_v1_t1", true, kFirstModel + 24},
    {".ai_vcp_v1_t2", true, kFirstModel + 25},
    {".ai_vcp_v1_t3", true, kFirstModel + 26},
    {".ai_vcp_vs", true, kFirstModel + 27},
    {".ai_vcp_vc", true, kFirstModel + 28},
    {".wfsi", true, kNameSet},
    {".mitre", false, kMitre},
    {".obles", true, kMailBlackList},
    {".obvls", true, kMailBodyBlackList},
    {".yar", true, kYara},
    {".wevtl", true, kWevtl},
    {".acc_sig", false, kApplicationControlSignatures},
    {".acc_md5", false, kApplicationControlHashes},
    {".acc_fns", false, kApplicationControlPaths},
};

using Buckets = std::vector<std::vector<std::string>>;

// Names keep the bundle's order inside a bucket. That order decides which entry is used where only
// the first one counts, as for models, mail lists and the remote native rule.
Buckets classify(const std::vector<std::string>& names, bool primary) {
  Buckets buckets(kBucketCount);
  for (const std::string& name : names) {
    for (const DispatchRow& row : kDispatch) {
      if (row.primaryOnly && !primary) continue;
      // The leading dot of a suffix keeps related names apart: neither "a.mem_sig" nor
      // "a.sig.wmic" ends in ".sig", so they don't land in the plain signature lists.
      if (!endsWith(name, row.suffix, true)) continue;
      buckets[row.bucket].push_back(name);
      // Stops at the first match, so an entry is read through one bucket at most.
      break;
    }
  }
  return buckets;
}

// Decimal with leading white space and a sign, stopping at the first non-digit; 0 without
// digits; the low 32 bits of what was read.
int32_t leadingDecimal(const std::string& text) {
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  // "4294967297" gives 1 and "-1" stays -1. Text beyond the 64-bit range is first clamped by
  // strtoll, so a huge positive number ends as the low 32 bits of LLONG_MAX, which is -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

// Calls read(stream) for every named entry that opens, each opened as the line readers want it.
template <class Read>
void readEachEntry(SignatureBundle& bundle, const std::vector<std::string>& names, Read read) {
  for (const std::string& name : names) {
    OpenEntry entry(bundle, name, true);
    if (entry) read(entry.stream());
  }
}

// ---- One build ----

struct Snapshot {
  std::string remoteNativeRule, apcdText, unhkText, linitText;
  std::vector<std::wstring> acwlList, cpwlList, alwlList, ahwlList, apcfgLines;
  int32_t runLuaOption = 0, unhookOption = 0, finalCount = 0, loadedCount = 0;

  // Has to run before the first pass, while the globals still describe the live generation. Full
  // copies are needed because the passes clear and refill the globals in place.
  void take() {
    remoteNativeRule = Scanner::remoteNativeRule;
    apcdText = Scanner::apcdText;
    unhkText = Scanner::unhkText;
    linitText = Scanner::linitText;
    acwlList = Scanner::acwlList;
    cpwlList = Scanner::cpwlList;
    alwlList = Scanner::alwlList;
    ahwlList = Scanner::ahwlList;
    apcfgLines = Scanner::apcfgLines;
    runLuaOption = Scanner::runLuaOption;
    unhookOption = Scanner::unhookOption;
    finalCount = Scanner::finalSignatureCount.load();
    loadedCount = Scanner::loadedSignatureCount.load();
  }
  // Moves the strings and lists out of the snapshot, so it can be used once for each take.
  void restore() {
    Scanner::remoteNativeRule = std::move(remoteNativeRule);
    Scanner::apcdText = std::move(apcdText);
    Scanner::unhkText = std::move(unhkText);
    Scanner::linitText = std::move(linitText);
    Scanner::acwlList = std::move(acwlList);
    Scanner::cpwlList = std::move(cpwlList);
    Scanner::alwlList = std::move(alwlList);
    Scanner::ahwlList = std::move(ahwlList);
    Scanner::apcfgLines = std::move(apcfgLines);
    Scanner::runLuaOption = runLuaOption;
    Scanner::unhookOption = unhookOption;
    Scanner::finalSignatureCount = finalCount;
    Scanner::loadedSignatureCount = loadedCount;
  }
};

// Serves the log messages of models() only. loadModel picks the engine from the same index by its
// own ranges, so the two mappings must agree.
struct ModelSlot {
  const char* kind;  // "PE", "DOC", ...
  const char* part;  // "ai_t1", ...
};

// One instance runs all the passes of a build on objects it only refers to, so they must outlive
// it. passCount_ is set afresh and batch_ is emptied in each pass.
class BundleBuild {
 public:
  BundleBuild(GenerationObjects& objects, const std::string& base) : g_(objects), base_(base) {}

  // One pass over a bundle; `position` 0 is the primary bundle.
  void pass(SignatureBundle& bundle, int32_t position);

  // Tells whether the latest pass read a non-zero signature count, since each pass starts
  // passCount_ at 0 again.
  bool countFound() const { return passCount_ != 0; }

 private:
  void signatureCount(SignatureBundle& bundle);
  void signatureConfig(SignatureBundle& bundle);
  void remoteNativeRule(SignatureBundle& bundle, const std::vector<std::string>& names);
  void mailLists(SignatureBundle& bundle, const Buckets& buckets);
  void models(SignatureBundle& bundle, const Buckets& buckets);
  void loadModel(int index, const std::vector<double>& values);
  void textSignatures(SignatureBundle& bundle, const std::vector<std::string>& names, int32_t position);
  void hashBatch(SignatureBundle& bundle, const Buckets& buckets);
  void wideList(SignatureBundle& bundle, const std::vector<std::string>& names, std::vector<std::wstring>& list,
                const char* suffix);
  void byteText(SignatureBundle& bundle, const std::vector<std::string>& names, std::string& store, const char* suffix);
  void nameSet(SignatureBundle& bundle, const std::vector<std::string>& names);
  void eventList(SignatureBundle& bundle, const std::vector<std::string>& names);

  GenerationObjects& g_;
  const std::string base_;
  int32_t passCount_ = 0;
  // Hash entries opened by hashBatch stay open in here until the merge at the end of the pass has
  // read them.
  std::vector<HashRecordSource> batch_;
};

// Closes the batch streams of a pass however it ends.
class BatchCloser {
 public:
  BatchCloser(SignatureBundle& bundle, std::vector<HashRecordSource>& batch) : bundle_(bundle), batch_(batch) {}
  // Runs on a normal return and when a step throws. The bundle must still exist then, and the
  // cleared vector keeps the next pass from meeting closed streams.
  ~BatchCloser() {
    for (HashRecordSource& source : batch_) {
      if (source.stream) bundle_.closeEntry(source.stream);
    }
    batch_.clear();
  }
  BatchCloser(const BatchCloser&) = delete;
  BatchCloser& operator=(const BatchCloser&) = delete;

 private:
  SignatureBundle& bundle_;
  std::vector<HashRecordSource>& batch_;
};

void BundleBuild::pass(SignatureBundle& bundle, int32_t position) {
  const bool primary = position == 0;
  const Buckets buckets = classify(bundle.entryNames(), primary);
  // Declared before the steps that fill batch_, so streams already opened are closed even if a
  // later step throws.
  BatchCloser closer(bundle, batch_);

  signatureCount(bundle);
  // Has to come before the merge at the end of the pass, because it may switch the hash sets that
  // receive those records to write-through.
  if (primary) signatureConfig(bundle);
  remoteNativeRule(bundle, buckets[kRemoteNativeRule]);
  mailLists(bundle, buckets);
  models(bundle, buckets);
  readEachEntry(bundle, buckets[kMalwareFlags], [&](BundleEntryStream* stream) {
    Scanner::loadMalwareFlags(bundle, stream, *g_.malwareFlags, position);
  });
  readEachEntry(bundle, buckets[kMitre],
                [&](BundleEntryStream* stream) { Scanner::loadMitreLists(bundle, stream, *g_.malwareFlags); });
  const std::vector<std::string>& yara = buckets[kYara];
  for (size_t i = 1; i < yara.size(); ++i) {
    debugTrace("[WARN] More that one yara rule in bundle. Ignoring %s\n", yara[i].c_str());
  }
  if (!yara.empty()) {
    // No part of this system takes YARA rules from the bundle: read to check, then dropped.
    OpenEntry entry(bundle, yara[0], false);
    std::string bytes;
    if (entry && !entry.readAll(bytes)) {
      debugTrace("[WARN] error reading from yara rule. Ignoring %s\n", yara[0].c_str());
    }
  }
  readEachEntry(bundle, buckets[kFileTypes],
                [&](BundleEntryStream* stream) { Scanner::loadFileTypeRules(bundle, stream, *g_.fileTypeRules); });
  // All of these lists share one reader: the tag in each line, not the suffix of the entry, picks
  // the unit. The order of the calls settles the ids.
  textSignatures(bundle, buckets[kSignatureLists], position);
  textSignatures(bundle, buckets[kMemorySignatureLists], position);
  textSignatures(bundle, buckets[kMemoryCommandLists], position);
  readEachEntry(bundle, buckets[kPathNameLists], [&](BundleEntryStream* stream) {
    Scanner::loadPathSignatures(bundle, stream, *g_.names, *g_.pathNames);
  });
  readEachEntry(bundle, buckets[kRegistrySignatures], [&](BundleEntryStream* stream) {
    Scanner::loadRegistrySignatures(bundle, stream, *g_.names, *g_.registryPath, *g_.malwareFlags, position);
  });
  readEachEntry(bundle, buckets[kRegistryPaths],
                [&](BundleEntryStream* stream) { g_.registryPath->loadFromBundle(bundle, *stream); });
  readEachEntry(bundle, buckets[kWmicPaths],
                [&](BundleEntryStream* stream) { g_.wmic->loadFromBundle(bundle, *stream); });
  textSignatures(bundle, buckets[kWmicSignatures], position);
  // Opens the hash entries but leaves their records unread; mergeHashRecords takes them as the
  // last step, when the text signatures already have their ids.
  hashBatch(bundle, buckets);
  Scanner::acwlList.clear();
  wideList(bundle, buckets[kAcwl], Scanner::acwlList, "_acwl.dat");
  Scanner::cpwlList.clear();
  wideList(bundle, buckets[kCpwl], Scanner::cpwlList, "_cpwl.dat");
  byteText(bundle, buckets[kApcd], Scanner::apcdText, "_apcd.dat");
  byteText(bundle, buckets[kUnhk], Scanner::unhkText, "_unhk.dat");
  nameSet(bundle, buckets[kNameSet]);
  eventList(bundle, buckets[kWevtl]);
  // Both suffixes are primary-only, so a later bundle has no such entries. Without this test the
  // assignments would still run and replace what the primary bundle set.
  if (primary) {
    Scanner::linitText = Scanner::loadLinitEntriesAt(bundle, buckets[kLinit], std::string(), base_ + "_linit.dat");
    Scanner::apcfgLines = Scanner::loadApcfgEntriesAt(bundle, buckets[kApcfg], {}, base_ + "_apcfg.dat");
    // Both options are derived from the lines loaded just above, so they must follow that load.
    Scanner::runLuaOption = BundleOptions::runLuaValue(Scanner::apcfgLines);
    Scanner::unhookOption = BundleOptions::unhookValue(Scanner::apcfgLines);
  }
  Scanner::alwlList.clear();
  wideList(bundle, buckets[kAlwl], Scanner::alwlList, "_alwl.dat");
  Scanner::ahwlList.clear();
  wideList(bundle, buckets[kAhwl], Scanner::ahwlList, "_ahwl.dat");
  Scanner::mergeHashRecords(bundle, batch_, *g_.names, *g_.pe, *g_.unknownContent, *g_.anyContent, *g_.script, *g_.rtf,
                            *g_.pdf, *g_.office);
}

void BundleBuild::signatureCount(SignatureBundle& bundle) {
  // Cleared first, so a bundle with no count entry, or with an empty one, reports no count.
  passCount_ = 0;
  OpenEntry entry(bundle, "sig.count", true);
  if (!entry) return;
  char line[1024];
  if (!bundle.readLine(line, sizeof line, entry.stream())) return;
  passCount_ = leadingDecimal(line);
  // The counts of several bundles add up: 1000 in the primary and 50 in a later one give 1050.
  if (passCount_ != 0) Scanner::finalSignatureCount += passCount_;
}

void BundleBuild::signatureConfig(SignatureBundle& bundle) {
  OpenEntry entry(bundle, "sig.config", true);
  if (!entry) return;
  int32_t sortedHashes = 0;
  char line[1024];
  while (bundle.readLine(line, sizeof line, entry.stream())) {
    const char* equals = std::strchr(line, '=');
    if (!equals) continue;
    // The key is everything before the first '=' with nothing trimmed, so "HeurVersion =3" matches
    // no name below. Letter case doesn't matter, and unknown keys are skipped.
    const std::string key(line, static_cast<size_t>(equals - line));
    // Text without digits gives 0. The unsigned settings below receive the same 32 bits, so "-1"
    // becomes 4294967295.
    const int32_t value = leadingDecimal(cutAtControl(equals + 1));
    if (strcasecmp(key.c_str(), "HasSortedMD5") == 0) {
      // Only remembered here and acted on after the loop, so the last such line decides.
      sortedHashes = value;
    } else if (strcasecmp(key.c_str(), "EmulatorMaxInsCount") == 0) {
      g_.config->setEmulatorMaxInsCount(static_cast<uint32_t>(value));
    } else if (strcasecmp(key.c_str(), "EmulatorMaxAllocs") == 0) {
      g_.config->setEmulatorMaxAllocs(static_cast<uint32_t>(value));
    } else if (strcasecmp(key.c_str(), "HeurVersion") == 0) {
      g_.config->setHeurVersion(static_cast<uint32_t>(value));
    } else if (strcasecmp(key.c_str(), "ApplicationControlCategoryVersion") == 0) {
      g_.config->setApplicationControlCategoryVersion(static_cast<uint32_t>(value));
    }
  }
  // The sets switched below belong to the same seven units that mergeHashRecords receives. A unit
  // added to the merge needs its line here too.
  if (sortedHashes == 0) return;
  g_.anyContent->hashSet->setWriteThrough();
  g_.script->hashSet->setWriteThrough();
  g_.rtf->hashSet->setWriteThrough();
  g_.pdf->hashSet->setWriteThrough();
  g_.office->hashSet->setWriteThrough();
  g_.pe->hashSet->setWriteThrough();
  g_.unknownContent->hashSet->setWriteThrough();
}

void BundleBuild::remoteNativeRule(SignatureBundle& bundle, const std::vector<std::string>& names) {
  Scanner::remoteNativeRule.clear();
  if (names.empty()) return;
  // The first entry is used; the others are only named in the log.
  for (size_t i = 1; i < names.size(); ++i) {
    debugTrace("[WARN] More that one remote native rule in bundle. Ignoring %s\n", names[i].c_str());
  }
  OpenEntry entry(bundle, names[0], false);
  std::string bytes;
  if (entry) {
    if (entry.readAll(bytes)) {
      // The rule is kept as a single line up to the first NUL. Line ends vanish without a space in
      // their place, so "ab" and "cd" on two lines become "abcd".
      for (char c : bytes) {
        if (c == '\0') break;
        if (c != '\r' && c != '\n') Scanner::remoteNativeRule += c;
      }
    } else {
      debugTrace("[WARN] error reading from remote native rule. Ignoring %s\n", names[0].c_str());
    }
  }
  // The write gets a copy, so the global rule can't be changed by it. The file is also written
  // when the entry did not open or could not be read, then from an empty text.
  std::string copy = Scanner::remoteNativeRule;
  TextFileIo::writeLine(copy, base_ + "_rnl.dat");
}

void BundleBuild::mailLists(SignatureBundle& bundle, const Buckets& buckets) {
  struct MailList {
    int bucket;
    BufferSignatureDatabase* unit;
    const char* warning;
  };
  // Pairs each bucket with the unit that loads it. The unit pointers are borrowed from the
  // generation objects for the length of this call.
  const MailList lists[] = {
      {kMailBlackList, g_.mailBlackList.get(),
       "[WARN] More that one outlook email black list file in bundle. Ignoring %s\n"},
      {kMailBodyBlackList, g_.mailBodyBlackList.get(),
       "[WARN] More that one outlook email body black list file in bundle. Ignoring %s\n"},
  };
  for (const MailList& list : lists) {
    const std::vector<std::string>& names = buckets[list.bucket];
    if (names.empty()) continue;
    {
      OpenEntry entry(bundle, names[0], true);
      if (entry) list.unit->loadFromBundle(bundle, *entry.stream(), *g_.names);
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format comes from the table above, where the compiler can't check it, hence the silenced
    // warning. Each text there must hold exactly one %s.
    for (size_t i = 1; i < names.size(); ++i) debugTrace(list.warning, names[i].c_str());
#pragma GCC diagnostic pop
  }
}

// modelSlot reaches only the first four kinds by division, because VPE has four parts instead of
// five and shifts what follows it.
constexpr const char* kModelKinds[] = {"PE", "DOC", "HeurScript", "PDF", "VPE", "VCPE"};
constexpr const char* kModelParts[] = {"ai_t1", "ai_t2", "ai_t3", "ai_s", "ai_c"};

// The bucket index of a model entry in kind order; VPE has no class part.
ModelSlot modelSlot(int index) {
  // Index 7 gives 7 / 5 = 1 and 7 % 5 = 2, which is "DOC" with "ai_t3", the row ".ai_d_v1_t3" at
  // offset 7 in kDispatch.
  if (index < 20) return {kModelKinds[index / 5], kModelParts[index % 5]};
  if (index < 24) return {"VPE", kModelParts[index - 20]};
  return {"VCPE", kModelParts[index - 24]};
}

void BundleBuild::models(SignatureBundle& bundle, const Buckets& buckets) {
  for (int index = 0; index < kModelBuckets; ++index) {
    const std::vector<std::string>& names = buckets[kFirstModel + index];
    if (names.empty()) continue;
    const ModelSlot slot = modelSlot(index);
    for (size_t i = 1; i < names.size(); ++i) {
      debugTrace("[HEUR] [WARN] More that one %s %s in bundle. Ignoring %s\n", slot.part, slot.kind, names[i].c_str());
    }
    OpenEntry entry(bundle, names[0], false);
    if (!entry) continue;
    const int64_t size = entry.size();
    // A model is a plain row of 8-byte doubles, so a size of 20 is refused, as 4 bytes are left
    // over. An empty entry passes this test and reaches the loader with a length of 0.
    if (size % 8 != 0) {
      debugTrace("[HEUR] [WARN] %s %s file size invalid (%d). Ignoring %s\n", slot.part, slot.kind,
                 static_cast<int>(size), names[0].c_str());
      continue;
    }
    std::string bytes;
    if (!entry.readAll(bytes)) {
      debugTrace("[HEUR] [WARN] error reading from %s %s. Ignoring %s\n", slot.part, slot.kind, names[0].c_str());
      continue;
    }
    // Sized from the bytes really read, not from the size asked for earlier.
    std::vector<double> values(bytes.size() / 8);
    for (size_t i = 0; i < values.size(); ++i) {
      uint64_t bits = 0;
      // Puts the number together from little-endian bytes whatever the host's order is: 00 00 00
      // 00 00 00 F0 3F becomes 0x3FF0000000000000, which is 1.0.
      for (int b = 7; b >= 0; --b) bits = (bits << 8) | static_cast<uint8_t>(bytes[i * 8 + static_cast<size_t>(b)]);
      // Copying the bits avoids reading an integer through a double pointer, which the language's
      // aliasing rules forbid.
      std::memcpy(&values[i], &bits, sizeof bits);
    }
    loadModel(index, values);
  }
}

// The model engines may still be stand-ins without loaders; a model without them stays as
// constructed.
template <class Model>
void loadTreeOrClass(Model& model, int part, const std::vector<double>& values) {
  // t1, t2 and t3 are trees 1 to 3; s is the second-opinion tree; c the class cascade.
  if constexpr (requires { model.loadTreeModel(values.data(), values.size(), 0, 1); }) {
    // The part counts from 0 but the trees from 1, so t3, which is part 2, loads as tree 3.
    if (part < 3) model.loadTreeModel(values.data(), values.size(), 0, part + 1);
    if (part == 3) model.loadTreeModel(values.data(), values.size(), 1, 1);
  }
  if constexpr (requires { model.loadClassModel(values.data(), values.size()); }) {
    if (part == 4) model.loadClassModel(values.data(), values.size());
  }
}

// The net takes parts 0 to 3 only, because VPE has no class part. As above, a model type without
// the loader compiles to an empty function.
template <class Model>
void loadNet(Model& model, int part, const std::vector<double>& values) {
  if constexpr (requires { model.loadNet(values.data(), values.size(), 0, 1); }) {
    // Parts 0, 1 and 2 become (0, 1), (0, 2) and (0, 3), while part 3, the second opinion, becomes
    // (1, 1).
    model.loadNet(values.data(), values.size(), part == 3 ? 1 : 0, part == 3 ? 1 : part + 1);
  }
}

// Each range subtracts its first index to get the part within the kind. VPE and VCPE share one
// model object but use different loaders: index 22 is part 2 for the net loader, and index 26 is
// part 2 for the tree loader. The index must lie between 0 and 28.
void BundleBuild::loadModel(int index, const std::vector<double>& values) {
  if (index < 5) {
    loadTreeOrClass(*g_.pe->peModel, index, values);
  } else if (index < 10) {
    loadTreeOrClass(*g_.office->model, index - 5, values);
  } else if (index < 15) {
    loadTreeOrClass(*g_.scriptHeuristics->model, index - 10, values);
  } else if (index < 20) {
    loadTreeOrClass(*g_.pdf->model, index - 15, values);
  } else if (index < 24) {
    loadNet(*g_.pe->byteNetModel, index - 20, values);
  } else {
    loadTreeOrClass(*g_.pe->byteNetModel, index - 24, values);
  }
}

void BundleBuild::textSignatures(SignatureBundle& bundle, const std::vector<std::string>& names, int32_t position) {
  readEachEntry(bundle, names, [&](BundleEntryStream* stream) {
    Scanner::loadTextSignatures(bundle, stream, *g_.names, *g_.pe, *g_.unknownContent, *g_.anyContent, *g_.script,
                                *g_.rtf, *g_.pdf, *g_.office, *g_.memorySignatures, *g_.wmic, *g_.malwareFlags,
                                position);
  });
}

void BundleBuild::hashBatch(SignatureBundle& bundle, const Buckets& buckets) {
  // The number stored with a stream tells the merge which kind of entry it came from, so it has to
  // match what mergeHashRecords expects.
  auto join = [&](int bucket, int32_t kind) {
    for (const std::string& name : buckets[bucket]) {
      OpenEntry entry(bundle, name, true);
      // After release the stream belongs to batch_, and BatchCloser closes it at the end of the
      // pass.
      if (entry) batch_.push_back(HashRecordSource{entry.release(), kind});
    }
  };
  // The order of these steps fixes the order of the batch, and through the two readers in between
  // also the order in which names reach the cache.
  join(kHashV1, 1);
  join(kHashV2, 2);
  readEachEntry(bundle, buckets[kApplicationControlSignatures], [&](BundleEntryStream* stream) {
    Scanner::loadApplicationControlSignatures(bundle, stream, *g_.names, *g_.pe);
  });
  join(kApplicationControlHashes, 5);
  readEachEntry(bundle, buckets[kApplicationControlPaths], [&](BundleEntryStream* stream) {
    Scanner::loadPathSignatures(bundle, stream, *g_.names, *g_.pathNames);
  });
  join(kWhitelist, 3);
  join(kWhitelistV2, 4);
}

// A white list is read and written as the option lines are.
void BundleBuild::wideList(SignatureBundle& bundle, const std::vector<std::string>& names,
                           std::vector<std::wstring>& list, const char* suffix) {
  // The list is moved in as the starting value and then assigned the result, so its moved-from
  // state is never seen. pass clears it just before each call.
  list = Scanner::loadApcfgEntriesAt(bundle, names, std::move(list), base_ + suffix);
}

// A text entry is read and written as the ".linit" entries are; without entries the store keeps
// its value.
void BundleBuild::byteText(SignatureBundle& bundle, const std::vector<std::string>& names, std::string& store,
                           const char* suffix) {
  // Both suffixes read this way are primary-only, so later passes find no names and leave the
  // primary bundle's text alone.
  if (!names.empty()) store = Scanner::loadLinitEntriesAt(bundle, names, std::string(), base_ + suffix);
}

void BundleBuild::nameSet(SignatureBundle& bundle, const std::vector<std::string>& names) {
  std::set<std::string> set;
  if (!names.empty()) {
    std::string token;
    {
      OpenEntry entry(bundle, names[0], true);
      if (entry) token = entry.firstLine();
    }
    // The first token: cut at the first byte up to 0x20 or from 0x80 up.
    size_t length = 0;
    while (length < token.size() && static_cast<signed char>(token[length]) > 0x20) ++length;
    token.resize(length);
    if (!token.empty()) {
      // A first line of "a|b c" is cut to "a|b" and gives the set {a, b}; a name that appears
      // twice is kept once.
      for (std::string& piece : splitString(token, '|')) set.insert(std::move(piece));
    }
    // Written whenever the bundle has such an entry, even if the token came out empty; without an
    // entry the file is not touched.
    SideFileIo::writeText(base_ + "_wfsi.dat", token);
  }
  const ScannerHooks& hooks = Scanner::hooks();
  // The hook is called only with names to pass on, so a later bundle, which can't have this entry,
  // doesn't hand over an empty set.
  if (hooks.nameSet && !set.empty()) hooks.nameSet(set);
}

void BundleBuild::eventList(SignatureBundle& bundle, const std::vector<std::string>& names) {
  if (names.empty()) return;
  OpenEntry entry(bundle, names[0], true);
  // An entry that is missing, does not open or is empty writes no file.
  if (!entry || entry.size() == 0) return;
  std::string text;
  entry.forEachLine([&](const char* line) {
    const std::string cut = cutAtControl(line);
    // Each item is followed by '|', the last one too: the lines "a", "" and "b" give "a|b|".
    if (!cut.empty()) text += cut + "|";
  });
  SideFileIo::writeText(base_ + "_welm.dat", text);
}

// Fills g and writes it out under base; throws what a step throws.
void buildGeneration(GenerationObjects& g, const std::vector<SignatureBundle*>& bundles, const std::string& base,
                     uint32_t fts, uint32_t fv1, uint32_t fv2) {
  // Reset before any reader runs, because the readers only ever add to it.
  Scanner::loadedSignatureCount = 0;
  // Objects, their paths and their storage are set up in this order before the passes, which use
  // the objects without checking that they exist.
  g.construct(true, true);
  g.setPaths(base);
  g.createAll();

  Scanner::finalSignatureCount = 0;
  // Shared by all the passes, so that the last one can still be asked for its count below.
  BundleBuild build(g, base);
  for (size_t position = 0; position < bundles.size(); ++position) {
    build.pass(*bundles[position], static_cast<int32_t>(position));
  }
  // Without a count from the bundle, the number of signatures really added is used. It is complete
  // only after the last pass, since the hash merge raises it too.
  if (!build.countFound()) Scanner::finalSignatureCount = Scanner::loadedSignatureCount.load();

  g.saveAll();

  // Takes the final count as an argument, so it has to follow the fallback above.
  writeGenerationEndFiles(base, fts, fv1, fv2, *g.malwareFlags, *g.fileTypeRules, Scanner::finalSignatureCount.load());
}

// Kept apart from the build mutex, so the failure text can be read while a long build is running.
std::mutex failureMutex;
std::string lastFailure;

void recordFailure(const std::string& why) {
  std::lock_guard<std::mutex> lock(failureMutex);
  lastFailure = why;
}

// Writers of the units do not all report a short write, so the files are read back; a full file
// system is the usual cause of one that does not load, and the reason names it when it is so.
bool loadsBack(const std::string& base, uint32_t fts, uint32_t fv1, uint32_t fv2, std::string& why) {
  // The reason is filled in only on failure, and the free space is looked at only then. Less than
  // 1048576 (1 << 20) counts as a full file system.
  if (generationFilesLoad(base, fts, fv1, fv2)) return true;
  why = "the written signature files are incomplete or damaged";
  if (getAvailableSpace(Scanner::dataDirectory()) < (1u << 20)) why += " (no space left in the data directory)";
  return false;
}

}  // namespace

namespace Scanner {

// Returns a copy made under the lock. A successful build doesn't clear the text, and a call
// refused before the build starts doesn't set it.
std::string lastBuildFailure() {
  std::lock_guard<std::mutex> lock(failureMutex);
  return lastFailure;
}

// Waits for the build mutex, so it can't remove the work of a build that is still running.
void removeInterruptedBuild() {
  std::lock_guard<std::mutex> lock(GenerationPlaces::buildMutex());
  GenerationPlaces::dropWork();
}

// Expects the primary bundle first, as its header words choose the place of the generation and go
// into the end files. Returns true only once the new database has been published.
bool initBundle(const std::vector<SignatureBundle*>& bundles) {
  if (bundles.empty()) return false;
  BuilderHitCount hit("Scanner.InitBundle");
  uint32_t fts = 0, fv1 = 0, fv2 = 0;
  if (!bundles[0] || !bundles[0]->headerWords(&fts, &fv1, &fv2)) return false;
  // The pointers are checked before the lock is taken and before a global changes, so a refusal
  // here leaves nothing to undo.
  for (SignatureBundle* bundle : bundles) {
    if (!bundle) return false;
  }

  // Held until the function returns, so one build at a time uses the shared globals and the work
  // path.
  std::lock_guard<std::mutex> lock(GenerationPlaces::buildMutex());
  const std::string base = GenerationPlaces::chooseBase(fts);
  Snapshot before;
  // Taken under the mutex, so it can't catch the globals halfway through another build.
  before.take();
  std::unique_ptr<SignatureDatabase> database;
  std::string why;
  try {
    GenerationPlaces::prepare(base);
    const std::string work = GenerationPlaces::openWork(base, why);
    if (!work.empty()) {
      GenerationObjects g;
      buildGeneration(g, bundles, work, fts, fv1, fv2);
      // Used only once complete: every file on disk, read back as a fresh generation would be,
      // and only then under its own name. The units reach their files through open
      // descriptors or by name, so they take the final names too.
      if (GenerationPlaces::syncWork(why) && loadsBack(work, fts, fv1, fv2, why) &&
          GenerationPlaces::putWorkInPlace(why)) {
        g.setPaths(base);
        // A non-null database is the only sign of success tested below, so it is set as the last
        // step of the build.
        database = g.intoDatabase(fts);
      }
    }
  } catch (...) {
    // Steps of the build may throw. The exception ends here as a text, so the cleanup below runs
    // for it as for the other failures.
    why = currentExceptionText();
  }
  GenerationPlaces::dropWork();
  // Covers an exception, a work path that could not be opened and a failed check alike; the reason
  // is in why.
  if (!database) {
    debugTrace("Signature build failed, the live generation (if any) is untouched: %s\n", why.c_str());
    recordFailure(why);
    // The objects built so far are gone with the build; the live generation is untouched.
    before.restore();
    GenerationPlaces::discard(base);
    return false;
  }

  // release gives up ownership, so the database must not be freed here any more.
  publishDatabase(database.release());
  debugTrace("Final signature count %d\n", finalSignatureCount.load());
  debugTrace("Scanner ready !\n");
  // Comes after publishing, so the places on disk are settled only once the new database is live.
  GenerationPlaces::settle(fts, base);
  return true;
}

}  // namespace Scanner
