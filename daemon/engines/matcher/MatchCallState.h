#pragma once

// What one BinarySignatureMatcher::match call keeps while it runs: the chains of parts found so
// far, the signature records it has read, and the buffer's runs of the bytes that run parts are
// made of. Only BinarySignatureMatcher.cpp includes this.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engines/matcher/BinarySignatureMatcher.h"
#include "engines/matcher/SignatureRecord.h"

class PeParser;

namespace binary_match {
// How far behind the newest hit start an end may still be looked for: a hit starts at most one
// pattern length (16-bit) before any hit reported earlier.
constexpr int64_t kReportSlack = 65536;
}  // namespace binary_match

// The ends that chains of each match id reached, for one match call. The result only says
// whether a signature was found, and every chain kept here starts where its signature's
// location accepts it, so which start reached an end does not matter: an end is kept once.
// A match id keeps its ends as runs of consecutive offsets (a zero run is one entry); one whose
// ends are too scattered for that (a part repeating every few bytes) switches to a bitmap over
// the span a later part can still reach, so its memory stays fixed whatever the data.
struct BinarySignatureMatcher::ChainState {
  struct Run {
    int64_t first;
    int64_t last;
    int64_t start;
  };
  static constexpr size_t kRunsBeforeBitmap = 1024;
  // Live ends lie within the widest gap plus twice the longest pattern of the newest hit start.
  static constexpr int64_t kBitmapSpan = int64_t{1} << 18;
  static constexpr size_t kBitmapWords = static_cast<size_t>(kBitmapSpan / 64);
  static constexpr size_t kBitmapCost = kBitmapWords * 8 / sizeof(Run);  // in runs, for the budget

  struct Chains {
    std::vector<Run> runs;  // ascending, disjoint and not touching, from index head on
    size_t head = 0;
    int64_t reach = 0;                 // the widest gap the next part allows
    std::unique_ptr<uint64_t[]> bits;  // bit (end mod kBitmapSpan), for ends from bitsFrom on
    int64_t bitsFrom = 0;
    int64_t bitsStart = 0;  // the start of one of the chains in the bitmap
    int64_t prunedAt = -1;  // the value of now at the last prune
  };

  std::vector<Chains> chains;
  std::vector<uint32_t> ids;        // the match id of each chains entry
  std::vector<uint32_t> slotKey;    // open addressing by match id; 0 is free (ids start at 1)
  std::vector<uint32_t> slotIndex;  // into chains
  // Which keys below keySpace have an entry, a bit each. Most lookups are for a part whose
  // predecessor never hit in this buffer; the bit answers those without probing the table.
  // Keys at or past keySpace (all of them when it is 0) are always probed.
  size_t keySpace = 0;
  std::vector<uint64_t> held;  // allocated with the first entry
  size_t total = 0;            // live runs, a bitmap counting as kBitmapCost
  int64_t now = 0;             // the furthest hit start so far
  int64_t lastSweep = INT64_MIN / 2;

  static size_t slotOf(uint32_t id, size_t mask) { return (id * 0x9E3779B1u) & mask; }

  Chains* lookup(uint32_t id) {
    if (slotKey.empty()) return nullptr;
    const size_t mask = slotKey.size() - 1;
    for (size_t i = slotOf(id, mask);; i = (i + 1) & mask) {
      if (slotKey[i] == id) return &chains[slotIndex[i]];
      if (slotKey[i] == 0) return nullptr;
    }
  }

  Chains& obtain(uint32_t id) {
    if (Chains* c = lookup(id)) return *c;
    if ((chains.size() + 1) * 2 > slotKey.size()) {
      const size_t size = slotKey.empty() ? 64 : slotKey.size() * 2;
      slotKey.assign(size, 0);
      slotIndex.assign(size, 0);
      for (size_t n = 0; n < chains.size(); ++n) place(ids[n], n);
    }
    if (id < keySpace) {
      if (held.empty()) held.assign((keySpace + 63) / 64, 0);
      held[id / 64] |= uint64_t{1} << (id % 64);
    }
    chains.emplace_back();
    ids.push_back(id);
    place(id, chains.size() - 1);
    return chains.back();
  }

  void place(uint32_t id, size_t n) {
    const size_t mask = slotKey.size() - 1;
    size_t i = slotOf(id, mask);
    while (slotKey[i] != 0) i = (i + 1) & mask;
    slotKey[i] = id;
    slotIndex[i] = static_cast<uint32_t>(n);
  }

  size_t live(const Chains& c) const { return c.runs.size() - c.head; }

  static uint64_t& word(Chains& c, int64_t end) { return c.bits[static_cast<size_t>(end % kBitmapSpan) / 64]; }

  // Hits arrive by ascending report position, and a hit starts at most one pattern length
  // (16-bit) before any hit reported earlier, so no later part can reach an end older than this.
  // Ends that died since the last prune are harmless to a search (no later part reaches them,
  // and the bitmap's span leaves room for kPruneStep of lag), so a prune runs only once the
  // newest start has moved kPruneStep past the last one, unless the count must be exact.
  static constexpr int64_t kPruneStep = 4096;
  static_assert(kBitmapSpan > kOpenGapWindow + binary_match::kReportSlack + 65535 + kPruneStep);
  // Called on every insert and lookup, and nearly always with nothing to do: the test stays
  // inline and the work does not.
  void prune(Chains& c, bool exact = false) {
    if (c.prunedAt == now) return;
    if (!exact && c.prunedAt >= 0 && now - c.prunedAt < kPruneStep) return;
    pruneNow(c);
  }

  [[gnu::noinline]] void pruneNow(Chains& c) {
    c.prunedAt = now;
    const int64_t dead = std::max<int64_t>(0, now - c.reach - binary_match::kReportSlack);
    if (c.bits) {
      if (dead <= c.bitsFrom) return;
      if (dead - c.bitsFrom >= kBitmapSpan) {
        std::fill(c.bits.get(), c.bits.get() + kBitmapWords, 0);
      } else {
        for (int64_t e = c.bitsFrom; e < dead;) {
          const int64_t bit = e % 64;
          const int64_t n = std::min<int64_t>(64 - bit, dead - e);
          const uint64_t ones = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << bit;
          word(c, e) &= ~ones;
          e += n;
        }
      }
      c.bitsFrom = dead;
      return;
    }
    while (c.head < c.runs.size() && c.runs[c.head].last < dead) {
      ++c.head;
      --total;
    }
    if (c.head == c.runs.size()) {
      c.runs.clear();
      c.head = 0;
    } else if (c.head >= 64 && c.head * 2 >= c.runs.size()) {
      c.runs.erase(c.runs.begin(), c.runs.begin() + static_cast<std::ptrdiff_t>(c.head));
      c.head = 0;
    }
  }

  void insert(uint32_t matchId, int64_t reach, int64_t end, int64_t start) {
    if (matchId == 0) return;
    Chains& c = obtain(matchId);
    c.reach = std::min<int64_t>(reach, kOpenGapWindow);
    prune(c);
    if (c.bits) {
      if (end >= c.bitsFrom && end - c.bitsFrom < kBitmapSpan) word(c, end) |= uint64_t{1} << (end % 64);
      return;
    }
    auto full = [&] { return total >= kMaxChainPerCall && live(c) >= kChainQuotaPerMatchId; };
    if (full()) {
      // Sweep every match id at most once per window of progress, so sweeps stay linear.
      if (now - lastSweep > kOpenGapWindow) {
        lastSweep = now;
        for (Chains& other : chains) prune(other, true);
      }
      prune(c, true);
      if (full()) return;
    }
    add(c, end, start);
    if (live(c) > kRunsBeforeBitmap) {
      prune(c, true);
      if (live(c) > kRunsBeforeBitmap) toBitmap(c);
    }
  }

  void toBitmap(Chains& c) {
    c.bits = std::make_unique<uint64_t[]>(kBitmapWords);  // zeroed
    c.bitsFrom = std::max<int64_t>(0, now - c.reach - binary_match::kReportSlack);
    c.bitsStart = c.runs[c.head].start;
    for (size_t i = c.head; i < c.runs.size(); ++i) {
      // A long run (zeros) may reach past the span the bitmap covers.
      const int64_t last = std::min(c.runs[i].last, c.bitsFrom + kBitmapSpan - 1);
      for (int64_t e = std::max(c.runs[i].first, c.bitsFrom); e <= last; ++e) word(c, e) |= uint64_t{1} << (e % 64);
    }
    total -= live(c);
    total += kBitmapCost;
    std::vector<Run>().swap(c.runs);
    c.head = 0;
  }

  void add(Chains& c, int64_t end, int64_t start) {
    std::vector<Run>& v = c.runs;
    if (c.head == v.size() || end > v.back().last + 1) {
      v.push_back({end, end, start});
      ++total;
      return;
    }
    if (end == v.back().last + 1) {
      v.back().last = end;
      return;
    }
    // An end behind the newest run (a longer pattern reported later): the first run that
    // touches or lies after it.
    auto at = std::lower_bound(v.begin() + static_cast<std::ptrdiff_t>(c.head), v.end(), end,
                               [](const Run& r, int64_t e) { return r.last + 1 < e; });
    if (end >= at->first && end <= at->last) return;
    if (end == at->last + 1) {
      at->last = end;
      auto next = at + 1;
      if (next != v.end() && next->first == end + 1) {
        at->last = next->last;
        v.erase(next);
        --total;
      }
      return;
    }
    if (end + 1 == at->first) {
      at->first = end;
      return;
    }
    v.insert(at, {end, end, start});
    ++total;
  }

  // A start of a chain of matchId whose end lies in [lo, hi].
  bool mayHold(uint32_t id) const { return id >= keySpace || (!held.empty() && (held[id / 64] >> (id % 64) & 1)); }

  bool find(uint32_t matchId, int64_t lo, int64_t hi, int64_t& start) {
    Chains* found = lookup(matchId);
    if (!found) return false;
    Chains& c = *found;
    prune(c);
    if (c.bits) {
      lo = std::max(lo, c.bitsFrom);
      hi = std::min(hi, c.bitsFrom + kBitmapSpan - 1);
      // The newest end first, a word at a time.
      for (int64_t e = hi; e >= lo;) {
        const int64_t bit = e % 64;
        const int64_t low = std::max<int64_t>(0, lo - (e - bit));
        uint64_t w = word(c, e) >> low << low;
        if (bit < 63) w &= (uint64_t{2} << bit) - 1;
        if (w) {
          start = c.bitsStart;
          return true;
        }
        e -= bit + 1;
      }
      return false;
    }
    if (c.head == c.runs.size() || c.runs.back().last < lo) return false;
    const auto begin = c.runs.begin() + static_cast<std::ptrdiff_t>(c.head);
    auto after = std::upper_bound(begin, c.runs.end(), hi, [](int64_t h, const Run& r) { return h < r.first; });
    if (after == begin) return false;
    --after;
    if (after->last < lo) return false;
    start = after->start;
    return true;
  }
};

// The buffer of one match call as the chains search it: directly for searched parts, and by the
// runs of the bytes that run parts are made of, found the first time a search needs them:
// maximal runs at least as long as the byte's shortest run part, each cut to the scanned region
// it lies in (an occurrence counts only inside one region, as the automaton sees it). Also the
// signatures a forward search found, which count once the scan has passed the place where the
// run would have been found.
struct BinarySignatureMatcher::RunSearch {
  struct Found {
    uint64_t start;
    uint64_t reportAt;
    int32_t recordOffset;
    int32_t signatureRecord;
    int64_t chainStart;
  };

  RunSearch(const uint8_t* d, const std::vector<Region>& r, const std::array<uint16_t, 256>& s)
      : data(d), regions(r), shortest(s) {}

  // The least end in [lo, hi] of a run of value at least length bytes long, or -1.
  int64_t firstEnd(uint8_t value, uint16_t length, int64_t lo, int64_t hi) {
    Known& known = runsOf(value);
    const std::vector<Run>& runs = known.runs;
    auto it = runs.begin() + static_cast<std::ptrdiff_t>(firstEndingFrom(known, lo));
    for (; it != runs.end() && it->start + length <= hi; ++it) {
      if (it->end - it->start < length) continue;
      const int64_t end = std::max<int64_t>(it->start + length, lo);
      if (end <= std::min<int64_t>(it->end, hi)) return end;
    }
    return -1;
  }

  // The least end in [lo, hi] of an occurrence of part that lies inside one scanned region, or
  // -1.
  int64_t partEnd(const SearchedPart& part, int64_t lo, int64_t hi) const {
    const int64_t length = static_cast<int64_t>(part.bytes.size());
    size_t r = 0;
    for (int64_t end = std::max(lo, length); end <= hi; ++end) {
      const uint64_t start = static_cast<uint64_t>(end - length);
      while (r < regions.size() && regions[r].offset + regions[r].length <= start) ++r;
      if (r == regions.size()) break;
      if (start < regions[r].offset || static_cast<uint64_t>(end) > regions[r].offset + regions[r].length) continue;
      const uint8_t* at = data + start;
      size_t i = 0;
      while (i < part.bytes.size() && (at[i] & part.mask[i]) == part.bytes[i]) ++i;
      if (i == part.bytes.size()) return end;
    }
    return -1;
  }

  // Keeps, per signature, the find the scan reaches first: it is handed on whenever any is, and
  // a part common in the buffer adds one entry, not one per occurrence.
  void note(const Found& f) {
    const auto [at, fresh] = foundOf.try_emplace(f.recordOffset, found.size());
    if (fresh)
      found.push_back(f);
    else if (f.reportAt < found[at->second].reportAt)
      found[at->second] = f;
  }

  std::vector<Found> found;

 private:
  std::unordered_map<int32_t, size_t> foundOf;
  struct Run {
    int64_t start;
    int64_t end;  // past the last byte
  };

  struct Known {
    uint8_t value;
    std::vector<Run> runs;
    size_t last = 0;  // what firstEndingFrom answered last
  };

  // The first run ending at or after lo. Searches come from hits in the scan's order, so lo
  // mostly moves forward by a few bytes: the last answer, or one a step or two past it, is
  // nearly always this one, and a binary search over all the runs of a large buffer is kept for
  // the rest.
  static size_t firstEndingFrom(Known& known, int64_t lo) {
    const std::vector<Run>& runs = known.runs;
    auto endsBefore = [](const Run& r, int64_t at) { return r.end < at; };
    auto search = [&](size_t from, size_t to) {
      const auto begin = runs.begin();
      return static_cast<size_t>(std::lower_bound(begin + static_cast<std::ptrdiff_t>(from),
                                                  begin + static_cast<std::ptrdiff_t>(to), lo, endsBefore) -
                                 begin);
    };
    size_t at = std::min(known.last, runs.size());
    if (at > 0 && !endsBefore(runs[at - 1], lo)) {
      at = search(0, at);
    } else {
      for (int step = 0; at < runs.size() && endsBefore(runs[at], lo); ++at, ++step) {
        if (step == 4) {
          at = search(at, runs.size());
          break;
        }
      }
    }
    known.last = at;
    return at;
  }

  Known& runsOf(uint8_t value) {
    // A buffer meets runs of one or two values; most meet none.
    for (Known& known : byValue)
      if (known.value == value) return known;
    Known& known = byValue.emplace_back(Known{value, {}, 0});
    std::vector<Run>& runs = known.runs;
    const uint64_t least = std::max<uint16_t>(shortest[value], 1);
    const uint64_t repeated = value * 0x0101010101010101ull;
    for (const Region& region : regions) {
      const uint64_t first = region.offset, end = region.offset + region.length;
      // Every run of at least `least` bytes holds one of the positions looked at.
      for (uint64_t at = first; at < end;) {
        if (data[at] != value) {
          at += least;
          continue;
        }
        uint64_t from = at;
        while (from > first && data[from - 1] == value) --from;
        uint64_t to = at + 1;
        for (uint64_t word; to + 8 <= end && (std::memcpy(&word, data + to, 8), word == repeated);) to += 8;
        while (to < end && data[to] == value) ++to;
        if (to - from >= least) runs.push_back({static_cast<int64_t>(from), static_cast<int64_t>(to)});
        at = to + 1;
      }
    }
    return known;
  }

  const uint8_t* data;
  const std::vector<Region>& regions;
  const std::array<uint16_t, 256>& shortest;
  std::vector<Known> byValue;
};

// Records read during one match call, by offset: a signature that occurs many times in a
// buffer is read from the file once, and its location is evaluated once.
struct BinarySignatureMatcher::RecordCache {
  // What a hit needs to know of its signature; the record itself lies apart, so that the
  // entries a hit looks at stay small and close together.
  struct Entry {
    int32_t key = 0;      // the record offset
    bool valid = false;   // a damaged record is passed over
    bool placed = false;  // the location accepts some offsets: from .. from + span
    bool done = false;    // a hit was handed on; further hits cannot change the result
    uint32_t record = 0;  // into records
    uint64_t from = 0;
    uint64_t span = 0;

    bool accepts(int64_t offset) const {
      return placed && offset >= 0 && static_cast<uint64_t>(offset) >= from &&
             static_cast<uint64_t>(offset) - from <= span;
    }
  };

  RecordCache(const SignatureRecordFile& f, uint64_t size, const PeParser* image)
      : file(f), dataSize(size), pe(image) {}

  // The entry stays valid until the next call: the table may move it.
  Entry& at(int32_t recordOffset) {
    if (last != kNone && lastOffset == recordOffset) return entries[last];
    if ((entries.size() + 1) * 2 > slots.size()) grow();
    const size_t mask = slots.size() - 1;
    size_t i = slotOf(recordOffset, mask);
    while (slots[i].index != kNone && slots[i].key != recordOffset) i = (i + 1) & mask;
    if (slots[i].index == kNone) {
      slots[i] = {recordOffset, static_cast<uint32_t>(entries.size())};
      Entry& e = entries.emplace_back();
      e.key = recordOffset;
      e.record = static_cast<uint32_t>(records.size());
      SignatureRecord& record = records.emplace_back();
      e.valid = file.read(recordOffset, record);
      if (e.valid) {
        record.location = record.location.substr(0, record.location.find('\0'));
        e.placed = locationWindow(dataSize, pe, record.location, e.from, e.span);
      }
    }
    lastOffset = recordOffset;
    last = slots[i].index;
    return entries[last];
  }
  const SignatureRecord& recordOf(const Entry& e) const { return records[e.record]; }

  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    int32_t key;
    uint32_t index;  // into entries; kNone: free
  };
  static size_t slotOf(int32_t key, size_t mask) {
    return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(key)) * 0x9E3779B97F4A7C15ull) >> 40) &
           mask;
  }
  void grow() {
    const size_t size = slots.empty() ? 64 : slots.size() * 2;
    slots.assign(size, Slot{0, kNone});
    for (size_t n = 0; n < entries.size(); ++n) {
      size_t i = slotOf(entries[n].key, size - 1);
      while (slots[i].index != kNone) i = (i + 1) & (size - 1);
      slots[i] = {entries[n].key, static_cast<uint32_t>(n)};
    }
  }

  const SignatureRecordFile& file;
  uint64_t dataSize;
  const PeParser* pe;
  // Open addressing by record offset over the entries read so far: a hit of a common part
  // looks its record up with one probe into a small flat table.
  std::vector<Slot> slots;
  std::vector<Entry> entries;
  std::vector<SignatureRecord> records;
  int32_t lastOffset = 0;
  uint32_t last = kNone;
};
