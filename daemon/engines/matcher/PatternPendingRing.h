#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// A hit found ahead of the position at which the automaton order reports it; held until the
// scan has passed that position.
struct PatternPendingHit {
  uint64_t reportAt;      // region offset of the last byte of the pattern's anchor
  uint64_t start;         // region offset of the pattern's first byte
  uint32_t entry;         // table order among patterns of one anchor
  uint16_t shorterFirst;  // 65535 - anchor length: longer anchors are reported first
};

// The held hits, in buckets by report position modulo a power of two. Hits arrive at most a
// bounded distance (the longest pattern or so) from the position being released, so the ring
// normally holds one position per bucket; when it is smaller than that distance a bucket may
// also hold hits of later positions, which stay until their turn. One position's hits come out
// longest anchor first, then in table order: the automaton's own order, which no two held hits
// share, since one pattern is verified once at one place.
class PatternPendingRing {
 public:
  static constexpr size_t kMaxBuckets = 4096;

  // Sized for hits held at most span positions apart; takes effect when the ring is empty.
  void plan(size_t span) {
    size_t n = 16;
    while (n < span && n < kMaxBuckets) n <<= 1;
    planned_ = n;
  }

  bool empty() const { return count_ == 0; }

  // Drops every held hit.
  void clear() {
    if (count_ == 0) return;
    std::fill(heads_.begin(), heads_.end(), 0);
    items_.clear();
    free_ = 0;
    count_ = 0;
  }

  void push(const PatternPendingHit& hit) {
    if (count_ == 0) {
      if (heads_.size() != planned_) heads_.assign(planned_, 0);
      items_.clear();
      free_ = 0;
      low_ = hit.reportAt;
    } else if (hit.reportAt < low_) {
      low_ = hit.reportAt;
    }
    uint32_t slot;
    if (free_) {
      slot = free_ - 1;
      free_ = items_[slot].next;
    } else {
      slot = static_cast<uint32_t>(items_.size());
      items_.emplace_back();
    }
    uint32_t& head = heads_[hit.reportAt & (heads_.size() - 1)];
    items_[slot] = Item{hit, head};
    head = slot + 1;
    ++count_;
  }

  // Hands every held hit whose position is at most upTo to take, position by position in
  // ascending order and in the automaton's order within one; after each position that handed
  // some on, pauseAfter(position) may end the release early by returning true (then true is
  // returned and the rest stays held).
  template <typename Take, typename PauseAfter>
  bool release(uint64_t upTo, Take&& take, PauseAfter&& pauseAfter) {
    const size_t mask = heads_.size() - 1;
    for (; count_ != 0 && low_ <= upTo; ++low_) {
      uint32_t* link = &heads_[low_ & mask];
      if (*link == 0) {
        // A hit held far ahead would have every position up to it visited: where the items
        // are fewer than the positions left, or past a whole lap of the ring, the next one
        // held is looked up instead (none lies before it). Sparse hits would otherwise cost a
        // walk over most of the ring each.
        if (upTo - low_ > std::min(items_.size(), mask)) low_ = lowestHeld() - 1;
        continue;
      }
      scratch_.clear();
      while (*link) {
        Item& item = items_[*link - 1];
        if (item.hit.reportAt == low_) {
          scratch_.push_back(item.hit);
          const uint32_t slot = *link;
          *link = item.next;
          item.hit.reportAt = kFree;
          item.next = free_;
          free_ = slot;
        } else {
          link = &item.next;
        }
      }
      if (scratch_.empty()) continue;
      count_ -= scratch_.size();
      if (scratch_.size() > 1)
        std::sort(scratch_.begin(), scratch_.end(), [](const PatternPendingHit& a, const PatternPendingHit& b) {
          return a.shorterFirst != b.shorterFirst ? a.shorterFirst < b.shorterFirst : a.entry < b.entry;
        });
      for (const PatternPendingHit& hit : scratch_) take(hit);
      if (pauseAfter(low_)) {
        ++low_;
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr uint64_t kFree = UINT64_MAX;  // the position of an item on the free list

  // The lowest position a held hit waits for; only asked while some are held.
  uint64_t lowestHeld() const {
    uint64_t lowest = kFree;
    if (items_.size() <= heads_.size() + count_) {
      for (const Item& item : items_) lowest = std::min(lowest, item.hit.reportAt);
      return lowest;
    }
    for (const uint32_t head : heads_)
      for (uint32_t at = head; at != 0; at = items_[at - 1].next)
        lowest = std::min(lowest, items_[at - 1].hit.reportAt);
    return lowest;
  }

  struct Item {
    PatternPendingHit hit;
    uint32_t next;  // the bucket's next item + 1, or the free list's; 0 ends the list
  };
  std::vector<uint32_t> heads_;  // first item + 1 of each bucket; 0: empty
  std::vector<Item> items_;
  std::vector<PatternPendingHit> scratch_;
  uint32_t free_ = 0;  // first free item + 1
  size_t count_ = 0;
  size_t planned_ = 16;
  uint64_t low_ = 0;  // no held hit lies before this position
};
