/*
 * Builds and applies patches between two versions of a signature bundle. buildPatchBundle goes
 * through the new bundle's members, stores each whole or as a delta, and lists them in an INFO
 * member that starts with the old and new header words. applyPatch checks those words against the
 * open bundle, replays the INFO records into a scratch bundle, validates it and renames it over
 * the installed one. Deltas made by writeRecordPatch use the same layout as those of bsdiffToFile,
 * so bspatchEntry applies both.
 */
#include "signatures/BundlePatch.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "foundation/Log.h"
#include "foundation/TextEncoding.h"
#include "scanner/files/WidePathFiles.h"
#include "signatures/BzipWriter.h"

namespace {

constexpr size_t kMaxLineRecord = 2000;
constexpr size_t kZeroPiece = 8192;
constexpr const char* kSignatureMember = "VLBundleSignature";
constexpr const char* kInfoMember = "INFO";

void putLe32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void appendLe32(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t bytes[4];
  putLe32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

// Lays out one INFO record: a zero-filled name field, then the operation word. At most kNameField
// - 1 name bytes are copied, so the field keeps a closing zero for the strnlen in applyPatch.
void appendRecord(std::vector<uint8_t>& info, const std::string& name, int32_t operation) {
  uint8_t record[PatchInfoRecord::kSize] = {};
  std::memcpy(record, name.data(), std::min<size_t>(name.size(), PatchInfoRecord::kNameField - 1));
  putLe32(record + PatchInfoRecord::kNameField, static_cast<uint32_t>(operation));
  info.insert(info.end(), record, record + sizeof record);
}

uint32_t monotonicMilliseconds() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

// A scratch name beside the bundle, made unlikely to meet another's by the clock and rand.
std::wstring scratchName(const std::string& base, int number) {
  char name[4096 + 64];
  std::snprintf(name, sizeof name, "%s.%08x.%08x.%d.tmp", base.c_str(), monotonicMilliseconds(),
                static_cast<unsigned>(std::rand()), number);
  sleepMilliseconds(std::rand() % 100);
  return fromUtf8(name);
}

// Writes the bytes (or count zero bytes) as one bzip2 stream (block size 5, work factor 30) at
// the file's end.
bool writeBzipBlock(FILE* file, const uint8_t* data, size_t count, bool zeros) {
  BzipWriter writer(file, 5, 30);
  static const uint8_t kZeros[kZeroPiece] = {};
  bool ok = true;
  if (zeros) {
    for (size_t left = count; ok && left > 0;) {
      const size_t n = std::min(left, kZeroPiece);
      ok = writer.write(kZeros, n);
      left -= n;
    }
  } else {
    ok = writer.write(data, count);
  }
  // close() comes first in the expression so that the stream is ended even after a failed write.
  ok = writer.close() && ok;
  if (!ok) std::printf("error\n");
  return ok;
}

}  // namespace

// Cuts a member into records that lie end to end, each as (offset, length) with a length of at
// least 1. writeRecordPatch relies on that: neighbouring records form one continuous span, and the
// lengths in a list add up to the member's size. An unknown type gives an empty list.
std::vector<std::pair<size_t, size_t>> splitRecords(int recordType, const std::vector<uint8_t>& bytes) {
  std::vector<std::pair<size_t, size_t>> records;
  const size_t size = bytes.size();
  size_t at = 0;
  while (at < size) {
    size_t length = 0;
    switch (recordType) {
      case 0: {
        // A line longer than the limit is cut into pieces of the limit.
        const void* feed = std::memchr(bytes.data() + at, '\n', size - at);
        // The newline belongs to its line. A line of 4500 bytes with its newline becomes records
        // of 2000, 2000 and 500.
        length = feed ? static_cast<const uint8_t*>(feed) - (bytes.data() + at) + 1 : size - at;
        length = std::min(length, kMaxLineRecord);
        break;
      }
      case 1:
        length = 1 + size_t{bytes[at]} + 20;
        break;
      case 2:
        length = 40;
        break;
      case 3: {
        // Two length-prefixed parts in a row, the second with 20 bytes behind it. With 4 in the
        // first byte and 3 at offset 5 the record takes 5 + 24 = 29 bytes; when the second length
        // byte would lie past the end, the rest is one record.
        const size_t a = bytes[at];
        length = 1 + a;
        if (at + length < size)
          length += 1 + size_t{bytes[at + length]} + 20;
        else
          length = size - at;
        break;
      }
      case 4:
        length = 32;
        break;
      default:
        return {};
    }
    // What is left at the end, whole or not, is one last record: the records cover every byte.
    length = std::min(length, size - at);
    records.emplace_back(at, length);
    at += length;
  }
  return records;
}

int patchClassOf(const std::string& name) {
  struct Row {
    const char* text;
    int patchClass;
  };
  // The first row whose text occurs anywhere in the name wins, so ".bmd5_v2" has to stand before
  // ".bmd5", which it contains. Classes 0 to 4 are the record types of splitRecords.
  static const Row kRows[] = {
      {".sig", 0},
      {".bflg", 0},
      {".bmd5_v2", 3},
      {".bmd5", 1},
      {".bwl2", 2},
      {".dis", kBsdiffClass},
      {".type", kBsdiffClass},
      {".ai_v1", kBsdiffClass},
      {".ai_v2", kBsdiffClass},
      {".arfmd5", kBsdiffClass},
      {".arfb", kBsdiffClass},
      {".wlcat", 0},
      {".wldata", 4},
      {".pids", 0},
  };
  for (const Row& row : kRows)
    if (name.find(row.text) != std::string::npos) return row.patchClass;
  return kStoredWhole;
}

// Writes a delta from whole matching records instead of a byte search. Old records are copied in
// rising order, so the old position never moves back; new records without a usable match go into
// the extra block. For old records A B A and new A B A, with 4 bytes in A and 6 in B, the first A
// matches old index 2, the last of its kind, so the result is skip 10, add 4, copy 10.
bool writeRecordPatch(int recordType, const std::vector<uint8_t>& oldBytes, const std::vector<uint8_t>& newBytes,
                      const std::wstring& outputPath) {
  if (recordType < 0 || recordType > 4) return false;
  // A record's key is all of its bytes, so a matched record is copied byte for byte (two
  // records of type 3 can agree in their text and differ in their length bytes).
  const auto oldRecords = splitRecords(recordType, oldBytes);
  const auto newRecords = splitRecords(recordType, newBytes);
  std::unordered_map<std::string, int64_t> lastOldIndex;
  const auto keyOf = [](const std::vector<uint8_t>& bytes, const std::pair<size_t, size_t>& r) {
    return std::string(reinterpret_cast<const char*>(bytes.data()) + r.first, r.second);
  };
  for (size_t i = 0; i < oldRecords.size(); ++i) lastOldIndex[keyOf(oldBytes, oldRecords[i])] = static_cast<int64_t>(i);

  struct Triple {
    int64_t add, copy, seek;
  };
  std::vector<Triple> controls;
  std::vector<uint8_t> extra;
  const auto oldSpan = [&](int64_t from, int64_t to) {  // sizes of old records [from, to]
    int64_t total = 0;
    for (int64_t i = from; i <= to; ++i) total += static_cast<int64_t>(oldRecords[i].second);
    return total;
  };

  enum class Run { kNone, kCopy, kExtra };
  Run run = Run::kNone;
  // firstNotPassed is the old record at which bspatchEntry's old position will stand; it stays one
  // above lastCopied.
  int64_t lastCopied = -1, firstNotPassed = 0;
  int64_t copyStart = 0, copyLast = 0;
  size_t extraStart = 0, extraBytes = 0;
  // Turns the open run into control triples and does nothing when none is open. A skip gets a
  // triple of its own before the add, because bspatchEntry applies a triple's seek after its add
  // and copy. That is at most two triples per run, each run holding at least one new byte, which
  // keeps within the triple limit of bspatchEntry.
  const auto closeRun = [&] {
    if (run == Run::kCopy) {
      if (firstNotPassed < copyStart) {
        const int64_t skipped = oldSpan(firstNotPassed, copyStart - 1);
        if (skipped != 0) controls.push_back({0, 0, skipped});
      }
      controls.push_back({oldSpan(copyStart, copyLast), 0, 0});
      lastCopied = copyLast;
      firstNotPassed = copyLast + 1;
    } else if (run == Run::kExtra) {
      controls.push_back({0, static_cast<int64_t>(extraBytes), 0});
      extra.insert(extra.end(), newBytes.begin() + extraStart, newBytes.begin() + extraStart + extraBytes);
    }
    run = Run::kNone;
  };
  const auto openCopy = [&](int64_t oldIndex) {
    run = Run::kCopy;
    copyStart = copyLast = oldIndex;
  };
  const auto openExtra = [&](const std::pair<size_t, size_t>& record) {
    run = Run::kExtra;
    extraStart = record.first;
    extraBytes = record.second;
  };
  for (const auto& record : newRecords) {
    const auto found = lastOldIndex.find(keyOf(newBytes, record));
    const int64_t matched = found == lastOldIndex.end() ? -1 : found->second;
    const bool copyable = matched >= 0 && matched > lastCopied;
    if (copyable) {
      if (run == Run::kNone) {
        openCopy(matched);
      } else if (run == Run::kCopy) {
        if (matched == copyLast + 1) {
          copyLast = matched;
        } else {
          closeRun();
          // The first test used lastCopied from before this run, and closeRun has just raised it.
          // With old records 0 to 5 in the run, a match at 3 passed that test but now lies behind
          // 5, so the record goes to the extra block.
          if (matched > lastCopied)
            openCopy(matched);
          else
            openExtra(record);
        }
      } else {
        closeRun();
        openCopy(matched);
      }
    } else if (run == Run::kCopy) {
      closeRun();
      openExtra(record);
    } else if (run == Run::kExtra) {
      extraBytes += record.second;
    } else {
      openExtra(record);
    }
  }
  closeRun();

  FILE* file = openFileW(outputPath, L"wb");
  if (!file) return false;
  bool ok = true;
  // The three numbers of the header stay zero until the block lengths are known; patchWord fills
  // them in.
  uint8_t header[32] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
  if (std::fwrite(header, 1, sizeof header, file) != sizeof header) {
    std::printf("%s\n", std::strerror(errno));
    ok = false;
  }
  std::vector<uint8_t> controlBytes;
  int64_t diffLength = 0, extraLength = 0;
  for (const Triple& t : controls) {
    uint8_t bytes[24];
    writeOfft(t.add, bytes);
    writeOfft(t.copy, bytes + 8);
    writeOfft(t.seek, bytes + 16);
    controlBytes.insert(controlBytes.end(), bytes, bytes + 24);
    diffLength += t.add;
    extraLength += t.copy;
  }
  // Goes back to the end after writing, because the next block starts wherever the file position
  // is.
  const auto patchWord = [&](long offset, int64_t value) {
    uint8_t bytes[8];
    writeOfft(value, bytes);
    const off_t end = ftello(file);
    if (fseeko(file, offset, SEEK_SET) != 0 || std::fwrite(bytes, 1, 8, file) != 8 ||
        fseeko(file, end, SEEK_SET) != 0) {
      std::printf("error\n");
      ok = false;
    }
  };
  if (!writeBzipBlock(file, controlBytes.data(), controlBytes.size(), false)) ok = false;
  patchWord(8, ftello(file) - 32);
  patchWord(24, static_cast<int64_t>(newBytes.size()));
  std::printf("dblen: %d\n", static_cast<int>(diffLength));
  const off_t diffStart = ftello(file);
  // Matched records are equal byte for byte, so their differences are zeros. The block has to be
  // there all the same, as bspatchEntry reads one diff byte for each byte it adds.
  if (!writeBzipBlock(file, nullptr, static_cast<size_t>(diffLength), true)) ok = false;
  patchWord(16, ftello(file) - diffStart);
  std::printf("eblen: %d\n", static_cast<int>(extraLength));
  if (!writeBzipBlock(file, extra.data(), extra.size(), false)) ok = false;
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

// Mode 1 runs bsdiff on every member found in the old bundle; mode 2 picks the method by name and
// stores unlisted names whole. Members that exist just in the old bundle get no record and so drop
// out of the rebuilt one.
bool buildPatchBundle(SignatureBundle& oldBundle, int mode, SignatureBundle& newBundle, const std::wstring& patchPath,
                      const std::wstring& workDirectory) {
  if (mode != 1 && mode != 2) return false;
  SignatureBundle patch;
  const auto& patchKey = patchBundleScrambleKey();
  patch.setScrambleKey(patchKey.data(), patchKey.size());
  if (!patch.create(patchPath, static_cast<uint32_t>(std::time(nullptr)), 0, 0)) {
    std::printf("Couldn't create patch bundle!\n");
    return false;
  }
  uint32_t oldFts = 0, oldFv1 = 0, oldFv2 = 0, newFts = 0, newFv1 = 0, newFv2 = 0;
  oldBundle.headerWords(&oldFts, &oldFv1, &oldFv2);
  newBundle.headerWords(&newFts, &newFv1, &newFv2);
  std::vector<uint8_t> info;
  // The order has to match how applyPatch reads the words: fv1, fv2, fts of the old bundle, then
  // of the new.
  for (uint32_t word : {oldFv1, oldFv2, oldFts, newFv1, newFv2, newFts}) appendLe32(info, word);

  const std::wstring workFile = workDirectory + L"patchfile";
  for (const std::string& name : newBundle.entryNames()) {
    std::printf("Found %s in new bundle...\n", name.c_str());
    std::string newMember;
    if (!newBundle.readWholeEntry(name, newMember)) {
      std::printf("extracting file from new bundle!\n");
      return false;
    }
    const int patchClass = mode == 2 ? patchClassOf(name) : kBsdiffClass;
    std::string oldMember;
    const bool inOld = patchClass != kStoredWhole && oldBundle.readWholeEntry(name, oldMember);
    if (!inOld) {
      std::printf(" It's a new file, adding into patch bundle...\n");
      if (!patch.addBuffer(newMember.data(), newMember.size(), name)) return false;
      appendRecord(info, name, PatchInfoRecord::kWhole);
      continue;
    }
    std::printf("file exists in old bundle, creating patch...\n");
    const std::vector<uint8_t> oldBytes(oldMember.begin(), oldMember.end());
    const std::vector<uint8_t> newBytes(newMember.begin(), newMember.end());
    const bool written = patchClass == kBsdiffClass ? bsdiffToFile(oldBytes, newBytes, workFile)
                                                    : writeRecordPatch(patchClass, oldBytes, newBytes, workFile);
    if (!written) {
      removeFileW(workFile);
      std::printf("Couldn't create patch for %s\n", name.c_str());
      return false;
    }
    const bool added = patch.addFile(workFile, name);
    removeFileW(workFile);
    if (!added) return false;
    appendRecord(info, name, PatchInfoRecord::kDelta);
  }

  std::printf("Adding digital signature...\n");
  // The new bundle's signature block travels as a member, so applyPatch can close the rebuilt
  // bundle with it and needs no private key. INFO is added last, once its records are complete.
  appendRecord(info, kSignatureMember, PatchInfoRecord::kSignature);
  const std::vector<uint8_t>& block = newBundle.signatureBlockBytes();
  if (!patch.addBuffer(block.data(), block.size(), kSignatureMember) ||
      !patch.addBuffer(info.data(), info.size(), kInfoMember))
    return false;
  if (!patch.close()) return false;
  std::printf("Patch created successfully!\n");
  return true;
}

// Returns true when the patched bundle is in place and open again. Up to the rename a failure
// leaves the installed file as it was and this bundle open; the deltas need it open, since old
// members are read from it.
bool SignatureBundle::applyPatch(const std::wstring& patchPath) {
  if (mode_ != kReading) return false;
  debugTrace("Going to patch using %s\n", toUtf8(patchPath).c_str());
  SignatureBundle patch;
  const auto& patchKey = patchBundleScrambleKey();
  patch.setScrambleKey(patchKey.data(), patchKey.size());
  // buildPatchBundle closes a patch without a signature; what gets checked is the rebuilt bundle
  // below.
  patch.setSignatureRequired(false);
  if (!patch.open(patchPath)) {
    debugTrace("%s", "Opening patch bundle failed\n");
    return false;
  }
  SignatureBundle rebuilt;
  rebuilt.setScrambleKey(scrambler_.key().data(), scrambler_.key().size());
  debugTrace("%s", "Patch bundle opened\n");

  const std::string base = toUtf8(path_);
  const std::wstring rebuiltPath = scratchName(base, 1);
  const std::wstring deltaPath = scratchName(base, 4);

  BundleEntryStream* info = patch.openEntry(kInfoMember);
  if (!info) {
    debugTrace("%s", "Couldn't open INFO\n");
    return false;
  }
  uint8_t head[PatchInfoHeader::kSize];
  if (patch.read(head, 1, sizeof head, info) != sizeof head) return false;
  PatchInfoHeader words;
  words.fromFv1 = readLe32(head);
  words.fromFv2 = readLe32(head + 4);
  words.fromFts = readLe32(head + 8);
  words.toFv1 = readLe32(head + 12);
  words.toFv2 = readLe32(head + 16);
  words.toFts = readLe32(head + 20);
  // Deltas hold for the exact old bytes, so a patch for other header words is refused before
  // anything is written.
  if (words.fromFts != fts_ || words.fromFv1 != fv1_ || words.fromFv2 != fv2_) {
    debugTrace("Version mismatch: fts %d - %d\n", static_cast<int>(words.fromFts), static_cast<int>(fts_));
    debugTrace("Version mismatch: fv1 %d - %d\n", static_cast<int>(words.fromFv1), static_cast<int>(fv1_));
    debugTrace("Version mismatch: fv2 %d - %d\n", static_cast<int>(words.fromFv2), static_cast<int>(fv2_));
    return false;
  }
  if (!rebuilt.create(rebuiltPath, words.toFts, words.toFv1, words.toFv2)) {
    debugTrace("%s", "Couldn't create new bundle!");
    removeFileW(rebuiltPath);
    return false;
  }
  const auto discardRebuilt = [&] {
    rebuilt.close();
    removeFileW(rebuiltPath);
  };

  std::vector<uint8_t> signature;
  bool failed = false;
  uint8_t raw[PatchInfoRecord::kSize];
  // A short read ends the loop, which is how the end of INFO shows.
  while (!failed && patch.read(raw, 1, sizeof raw, info) == sizeof raw) {
    PatchInfoRecord record;
    record.name.assign(reinterpret_cast<const char*>(raw),
                       strnlen(reinterpret_cast<const char*>(raw), PatchInfoRecord::kNameField));
    record.operation = static_cast<int32_t>(readLe32(raw + PatchInfoRecord::kNameField));
    const char* name = record.name.c_str();
    if (record.operation == PatchInfoRecord::kWhole) {
      BundleEntryStream* member = patch.openEntry(record.name);
      const bool copied = member && rebuilt.copyEntry(patch, member, record.name);
      if (member) patch.closeEntry(member);
      debugTrace("New file name: %s res: %d\n", name, copied ? 1 : 0);
      failed = !copied;
    } else if (record.operation == PatchInfoRecord::kDelta) {
      // The delta goes to a file because bspatchEntry opens it by path, once for the header and
      // once for each of its three blocks.
      const bool extracted = patch.extractEntry(deltaPath, record.name);
      BundleEntryStream* old = openEntry(record.name);
      debugTrace("patch file name: %s extract res: %d\n", name, extracted ? 1 : 0);
      if (extracted && old) {
        std::vector<uint8_t> member;
        const bool patched = bspatchEntry(*this, old, deltaPath, member);
        debugTrace("patch res: %d\n", patched ? 1 : 0);
        const bool added = patched && rebuilt.addBuffer(member.data(), member.size(), record.name);
        debugTrace("add res: %d\n", added ? 1 : 0);
        failed = !added;
      } else {
        failed = true;
      }
      if (old) closeEntry(old);
      removeFileW(deltaPath);
    } else if (record.operation == PatchInfoRecord::kSignature) {
      BundleEntryStream* member = patch.openEntry(record.name);
      // The size comes from the patch, so it is bounded before the buffer is sized by it.
      if (member && member->size <= static_cast<int64_t>(kSignatureBlockCapacity)) {
        signature.resize(static_cast<size_t>(member->size));
        if (!signature.empty() && patch.read(signature.data(), 1, signature.size(), member) != signature.size())
          failed = true;
      } else {
        failed = true;
      }
      if (member) patch.closeEntry(member);
    }
  }
  if (failed) {
    discardRebuilt();
    patch.closeEntry(info);
    return false;
  }
  // A patch without a signature record, or with an empty one, is refused here whatever
  // signatureRequired_ says.
  if (signature.empty()) {
    discardRebuilt();
    patch.closeEntry(info);
    debugTrace("Warning: Signature required!");
    return false;
  }
  const bool written = rebuilt.close(signature.data(), signature.size());
  patch.closeEntry(info);
  patch.close();

  // The rebuilt file replaces the installed one only when it validates like any bundle, with
  // this bundle's own trust settings; until then the installed bundle is left as it is.
  SignatureBundle check;
  check.setScrambleKey(scrambler_.key().data(), scrambler_.key().size());
  check.setSignatureRequired(signatureRequired_);
  check.setKeyGoal(goal_);
  check.setMasterKeyPath(masterKeyPath_);
  if (!written || !check.open(rebuiltPath)) {
    removeFileW(rebuiltPath);
    return false;
  }
  check.close();

  // One rename replaces the installed file, so there is never a moment without a bundle.
  const std::wstring target = path_;
  close();
  const int moved = renameFileW(rebuiltPath, target);
  debugTrace("Move file %s to %s res %d\n", toUtf8(rebuiltPath).c_str(), toUtf8(target).c_str(), moved);
  // The rename failed, so the old file is still there: it is opened again to leave the bundle
  // usable, and the result is still false.
  if (moved != 0) {
    removeFileW(rebuiltPath);
    open(target);
    return false;
  }
  // False here means that the new file is installed but could not be opened.
  return open(target);
}
