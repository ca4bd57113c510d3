// What each user's items take of a queue that the detection path hands work through (the clean
// jobs, the threat reports). One user writing detected files as fast as the guard finds them
// queues work faster than it is done; such a queue holds each user's items up to a share of
// their own and all users' together up to a whole, in items and in bytes. An item past either is
// refused and counted for its user, and the queue says so in one line charged to that user. A
// user's flood thus fills that user's share and no more: another user's items still fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "foundation/StringHelpers.h"

struct FileScanResult;

struct QueueBounds {
  size_t userItems = 0;
  size_t userBytes = 0;
  size_t allItems = 0;
  size_t allBytes = 0;
};

// Not locked: the queue calls it under its own lock.
class QueueShares {
 public:
  // Users whose refusals are remembered while they have nothing queued; past them such users are
  // forgotten (the refusals in all are still counted).
  static constexpr size_t kFollowedUsers = 64;

  explicit QueueShares(QueueBounds bounds) : bounds_(bounds) {}

  // Whether an item of `bytes` fits the user's share and the whole.
  bool fits(int32_t user, size_t bytes) const;
  // Charges an item of `bytes` to the user when it fits; false counts it refused for the user
  // instead.
  bool admit(int32_t user, size_t bytes);
  // Gives back what an admitted item took, once it leaves the queue.
  void release(int32_t user, size_t bytes);

  size_t items(int32_t user) const;
  size_t bytes(int32_t user) const;
  size_t items() const { return items_; }
  size_t bytes() const { return bytes_; }
  uint64_t refused(int32_t user) const;
  uint64_t refused() const { return refused_; }
  const QueueBounds& bounds() const { return bounds_; }

 private:
  struct Share {
    size_t items = 0;
    size_t bytes = 0;
    uint64_t refused = 0;
  };

  bool fitsIn(const Share& share, size_t bytes) const;

  const QueueBounds bounds_;
  std::map<int32_t, Share> shares_;
  size_t items_ = 0;
  size_t bytes_ = 0;
  uint64_t refused_ = 0;
};

// The bytes a queued item holds: its own size and what its texts and lists hold on the heap,
// as near as the containers tell.
size_t heldBytes(const FileScanResult& result);

// How a queue's line names the user an item is charged to: "uid N", "root's scans" or "an
// unknown user". A number, since the line is written on the thread that queues, which no
// account lookup may hold up.
std::string queueUserText(int32_t user);
