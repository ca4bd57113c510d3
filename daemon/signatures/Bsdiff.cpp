#include <bzlib.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/UniqueFile.h"
#include "scanner/files/WidePathFiles.h"
#include "signatures/BundlePatch.h"
#include "signatures/BzipWriter.h"

namespace {

constexpr char kBsdiffMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
constexpr size_t kHeaderSize = 32;
constexpr size_t kOldReadPiece = 8192;

// Suffix array of bytes with the empty suffix first (n + 1 entries), by prefix doubling.
std::vector<int32_t> suffixArray(const std::vector<uint8_t>& bytes) {
  const int32_t n = static_cast<int32_t>(bytes.size());
  std::vector<int32_t> order(n + 1), rank(n + 1), next(n + 1);
  for (int32_t i = 0; i <= n; ++i) {
    order[i] = i;
    rank[i] = i < n ? bytes[i] : -1;
  }
  for (int32_t step = 1;; step <<= 1) {
    const auto key = [&](int32_t i) { return std::make_pair(rank[i], i + step <= n ? rank[i + step] : -1); };
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return key(a) < key(b); });
    next[order[0]] = 0;
    for (int32_t i = 1; i <= n; ++i) next[order[i]] = next[order[i - 1]] + (key(order[i - 1]) < key(order[i]) ? 1 : 0);
    rank.swap(next);
    if (rank[order[n]] == n || step > n) break;
  }
  return order;
}

int64_t matchLength(const uint8_t* a, int64_t aLength, const uint8_t* b, int64_t bLength) {
  int64_t i = 0;
  while (i < aLength && i < bLength && a[i] == b[i]) ++i;
  return i;
}

// Longest match of target among the suffixes order[start..end] (a sorted range).
int64_t searchLongest(const std::vector<int32_t>& order, const uint8_t* old, int64_t oldSize, const uint8_t* target,
                      int64_t targetSize, int64_t start, int64_t end, int64_t& position) {
  while (end - start >= 2) {
    const int64_t middle = start + (end - start) / 2;
    const int64_t at = order[middle];
    const int64_t n = std::min(oldSize - at, targetSize);
    if (std::memcmp(old + at, target, static_cast<size_t>(n)) < 0)
      start = middle;
    else
      end = middle;
  }
  const int64_t x = matchLength(old + order[start], oldSize - order[start], target, targetSize);
  const int64_t y = matchLength(old + order[end], oldSize - order[end], target, targetSize);
  if (x > y) {
    position = order[start];
    return x;
  }
  position = order[end];
  return y;
}

}  // namespace

int64_t readOfft(const uint8_t* bytes) {
  int64_t magnitude = bytes[7] & 0x7F;
  for (int i = 6; i >= 0; --i) magnitude = magnitude * 256 + bytes[i];
  return (bytes[7] & 0x80) ? -magnitude : magnitude;
}

void writeOfft(int64_t value, uint8_t* bytes) {
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(magnitude & 0xFF);
    magnitude >>= 8;
  }
  bytes[7] &= 0x7F;
  if (value < 0) bytes[7] |= 0x80;
}

bool bsdiffToFile(const std::vector<uint8_t>& oldBytes, const std::vector<uint8_t>& newBytes,
                  const std::wstring& outputPath) {
  if (static_cast<int64_t>(oldBytes.size()) >= kMaxPatchedMemberSize ||
      static_cast<int64_t>(newBytes.size()) >= kMaxPatchedMemberSize)
    return false;
  const std::vector<int32_t> order = suffixArray(oldBytes);
  const uint8_t* old = oldBytes.data();
  const uint8_t* neu = newBytes.data();
  const int64_t oldSize = static_cast<int64_t>(oldBytes.size());
  const int64_t newSize = static_cast<int64_t>(newBytes.size());
  std::vector<uint8_t> diff(newBytes.size() + 1), extra(newBytes.size() + 1);
  int64_t diffLength = 0, extraLength = 0;
  std::vector<uint8_t> control;

  UniqueFile file(openFileW(outputPath, L"wb"));
  if (!file) return false;
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kBsdiffMagic, sizeof kBsdiffMagic);
  if (std::fwrite(header, 1, sizeof header, file.get()) != sizeof header) return false;

  // The match search: a new alignment is taken when the match found equals a non-empty run of
  // the current alignment or beats it by more than 8 bytes.
  int64_t scan = 0, length = 0, position = 0;
  int64_t lastScan = 0, lastPosition = 0, lastOffset = 0;
  while (scan < newSize) {
    int64_t oldScore = 0;
    int64_t scored = scan += length;
    for (; scan < newSize; ++scan) {
      length = searchLongest(order, old, oldSize, neu + scan, newSize - scan, 0, oldSize, position);
      for (; scored < scan + length; ++scored)
        if (scored + lastOffset < oldSize && old[scored + lastOffset] == neu[scored]) ++oldScore;
      if ((length == oldScore && length != 0) || length > oldScore + 8) break;
      if (scan + lastOffset < oldSize && old[scan + lastOffset] == neu[scan]) --oldScore;
    }
    if (length == oldScore && scan != newSize) continue;

    // Extend the previous alignment forward and the new one backward.
    int64_t forward = 0;
    {
      int64_t same = 0, best = 0;
      for (int64_t i = 0; lastScan + i < scan && lastPosition + i < oldSize;) {
        if (old[lastPosition + i] == neu[lastScan + i]) ++same;
        ++i;
        if (same * 2 - i > best * 2 - forward) {
          best = same;
          forward = i;
        }
      }
    }
    int64_t backward = 0;
    if (scan < newSize) {
      int64_t same = 0, best = 0;
      for (int64_t i = 1; scan >= lastScan + i && position >= i; ++i) {
        if (old[position - i] == neu[scan - i]) ++same;
        if (same * 2 - i > best * 2 - backward) {
          best = same;
          backward = i;
        }
      }
    }
    // Where the two extensions overlap, split at the point that keeps the most matches.
    if (lastScan + forward > scan - backward) {
      const int64_t overlap = (lastScan + forward) - (scan - backward);
      int64_t same = 0, best = 0, split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (neu[lastScan + forward - overlap + i] == old[lastPosition + forward - overlap + i]) ++same;
        if (neu[scan - backward + i] == old[position - backward + i]) --same;
        if (same > best) {
          best = same;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }

    for (int64_t i = 0; i < forward; ++i)
      diff[diffLength + i] = static_cast<uint8_t>(neu[lastScan + i] - old[lastPosition + i]);
    const int64_t extraCount = (scan - backward) - (lastScan + forward);
    for (int64_t i = 0; i < extraCount; ++i) extra[extraLength + i] = neu[lastScan + forward + i];
    diffLength += forward;
    extraLength += extraCount;

    uint8_t triple[24];
    writeOfft(forward, triple);
    writeOfft(extraCount, triple + 8);
    writeOfft((position - backward) - (lastPosition + forward), triple + 16);
    control.insert(control.end(), triple, triple + 24);

    lastScan = scan - backward;
    lastPosition = position - backward;
    lastOffset = position - scan;
  }

  const auto stream = [&](const uint8_t* data, size_t count) {
    BzipWriter writer(file.get(), 9, 0);
    writer.write(data, count);
    return writer.close();
  };
  if (!stream(control.data(), control.size())) return false;
  const off_t afterControl = ftello(file.get());
  if (!stream(diff.data(), static_cast<size_t>(diffLength))) return false;
  const off_t afterDiff = ftello(file.get());
  if (!stream(extra.data(), static_cast<size_t>(extraLength))) return false;
  if (afterControl < 0 || afterDiff < 0) return false;
  writeOfft(afterControl - static_cast<off_t>(kHeaderSize), header + 8);
  writeOfft(afterDiff - afterControl, header + 16);
  writeOfft(newSize, header + 24);
  if (fseeko(file.get(), 0, SEEK_SET) != 0 || std::fwrite(header, 1, sizeof header, file.get()) != sizeof header)
    return false;
  return std::fclose(file.release()) == 0;
}

namespace {

// One of the three compressed blocks of a delta, read through its own file handle.
struct BzReader {
  FILE* file = nullptr;
  BZFILE* handle = nullptr;
  bool ended = false;

  bool open(const std::wstring& path, int64_t offset) {
    file = openFileW(path, L"rb");
    if (!file || fseeko(file, offset, SEEK_SET) != 0) return false;
    int error = BZ_OK;
    handle = BZ2_bzReadOpen(&error, file, 0, 0, nullptr, 0);
    return error == BZ_OK;
  }
  // Exactly count bytes, or false.
  bool read(uint8_t* out, int64_t count) {
    while (count > 0) {
      if (ended || !handle) return false;
      const int n = static_cast<int>(std::min<int64_t>(count, 1 << 20));
      int error = BZ_OK;
      const int got = BZ2_bzRead(&error, handle, out, n);
      if (error == BZ_STREAM_END)
        ended = true;
      else if (error != BZ_OK)
        return false;
      if (got <= 0 && !ended) return false;
      out += got;
      count -= got;
    }
    return true;
  }
  bool close() {
    int error = BZ_OK;
    if (handle) BZ2_bzReadClose(&error, handle);
    handle = nullptr;
    const bool closed = !file || std::fclose(file) == 0;
    file = nullptr;
    return closed;
  }
  ~BzReader() { close(); }
};

// Appends count bytes of the block to out. The count is the delta's word, so the buffer grows a
// piece at a time, only as far as the block really delivers: a few hundred bytes of delta cannot
// make it claim and zero-fill the largest member size.
bool appendFromBlock(BzReader& block, std::vector<uint8_t>& out, int64_t count) {
  constexpr int64_t kPiece = 1 << 20;
  while (count > 0) {
    const int64_t n = std::min(count, kPiece);
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n));
    if (!block.read(out.data() + at, n)) return false;
    count -= n;
  }
  return true;
}

}  // namespace

bool bspatchEntry(SignatureBundle& bundle, BundleEntryStream* oldStream, const std::wstring& patchPath,
                  std::vector<uint8_t>& newBytes) {
  newBytes.clear();
  if (!oldStream) return false;
  uint8_t header[kHeaderSize];
  int64_t fileSize = 0;
  {
    UniqueFile file(openFileW(patchPath, L"rb"));
    if (!file || std::fread(header, 1, sizeof header, file.get()) != sizeof header) return false;
    if (fseeko(file.get(), 0, SEEK_END) != 0 || (fileSize = ftello(file.get())) < 0) return false;
  }
  if (std::memcmp(header, kBsdiffMagic, sizeof kBsdiffMagic) != 0) return false;
  const int64_t controlLength = readOfft(header + 8);
  const int64_t diffLength = readOfft(header + 16);
  const int64_t newSize = readOfft(header + 24);
  // The delta comes from an unauthenticated patch: its numbers are bounded before use.
  if (controlLength < 0 || diffLength < 0 || newSize < 0 || newSize > kMaxPatchedMemberSize) return false;
  if (controlLength > fileSize || diffLength > fileSize ||
      static_cast<int64_t>(kHeaderSize) + controlLength + diffLength > fileSize)
    return false;

  BzReader control, diff, extra;
  if (!control.open(patchPath, kHeaderSize) || !diff.open(patchPath, kHeaderSize + controlLength) ||
      !extra.open(patchPath, kHeaderSize + controlLength + diffLength))
    return false;

  const int64_t oldSize = oldStream->size;
  // No room is taken up front for the size the delta claims: the member grows with its blocks.
  int64_t oldPosition = 0;
  std::vector<uint8_t> oldPiece(kOldReadPiece);
  // Deltas made here or by the common tools never need more than two control triples per new
  // byte (each either moves on through the new member or is followed by one that does). More
  // means a flood of empty triples packed into a small compressed block: refused, not spun on.
  const int64_t maxTriples = 2 * newSize + 2;
  int64_t triples = 0;
  bool ok = true;
  while (ok && static_cast<int64_t>(newBytes.size()) < newSize) {
    uint8_t triple[24];
    if (++triples > maxTriples || !control.read(triple, sizeof triple)) {
      ok = false;
      break;
    }
    const int64_t add = readOfft(triple);
    const int64_t copy = readOfft(triple + 8);
    const int64_t seek = readOfft(triple + 16);
    const int64_t newPosition = static_cast<int64_t>(newBytes.size());
    // Negative counts would move the write position backwards (out of the buffer).
    if (add < 0 || copy < 0 || add > newSize - newPosition) {
      ok = false;
      break;
    }
    if (!appendFromBlock(diff, newBytes, add)) {
      ok = false;
      break;
    }
    // Diff bytes are added to the old bytes only where the old position lies in the old member.
    const int64_t from = std::max<int64_t>(oldPosition, 0);
    const int64_t to = std::min<int64_t>(oldPosition + add, oldSize);
    for (int64_t at = from; ok && at < to;) {
      const int64_t n = std::min<int64_t>(to - at, kOldReadPiece);
      if (bundle.seek(oldStream, static_cast<int32_t>(at), 0) != 0 ||
          bundle.read(oldPiece.data(), 1, static_cast<size_t>(n), oldStream) != static_cast<size_t>(n)) {
        ok = false;
        break;
      }
      uint8_t* target = newBytes.data() + newPosition + (at - oldPosition);
      for (int64_t i = 0; i < n; ++i) target[i] = static_cast<uint8_t>(target[i] + oldPiece[i]);
      at += n;
    }
    if (!ok) break;
    const int64_t afterAdd = newPosition + add;
    if (copy > newSize - afterAdd) {
      ok = false;
      break;
    }
    if (!appendFromBlock(extra, newBytes, copy)) {
      ok = false;
      break;
    }
    // The old position stays far from the 64-bit limits however the seeks add up.
    if (__builtin_add_overflow(oldPosition, add, &oldPosition) ||
        __builtin_add_overflow(oldPosition, seek, &oldPosition) || oldPosition > (int64_t{1} << 62) ||
        oldPosition < -(int64_t{1} << 62)) {
      ok = false;
      break;
    }
  }
  if (!control.close()) ok = false;
  if (!diff.close()) ok = false;
  if (!extra.close()) ok = false;
  if (!ok) newBytes.clear();
  return ok;
}
