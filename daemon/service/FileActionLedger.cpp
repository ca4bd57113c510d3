#include "service/FileActionLedger.h"

#include <iterator>
#include <utility>

namespace {

// What a remembered record costs beyond its fixed size.
size_t bytesOf(const FileActionKey& key, const FileActionRecord& record) {
  return sizeof(FileActionRecord) + key.content.size() + record.path.size() + record.told.size() +
         record.detectionName.size() * sizeof(wchar_t);
}

// An action longer than this on one file (a copy of a file of gigabytes to a slow disk, or a
// stalled one) leaves the other detections of the file to it instead of holding up their threads.
constexpr std::chrono::seconds kTurnWait{30};

}  // namespace

FileActionLedger::Turn::Turn(Turn&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      key_(std::move(other.key_)),
      held_(std::exchange(other.held_, false)),
      previous_(std::move(other.previous_)) {}

FileActionLedger::Turn::~Turn() {
  if (ledger_ && held_) ledger_->release(key_, std::nullopt);
}

void FileActionLedger::Turn::finish(FileActionRecord record) {
  if (!ledger_ || !held_) return;
  held_ = false;
  ledger_->release(key_, std::move(record));
}

FileActionLedger::Turn FileActionLedger::take(const FileActionKey& key) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      Entry& entry = entries_[key];
      entry.busy = true;
      entry.deadline = now + turnWait_;
      return Turn(this, key, true, std::nullopt);
    }
    Entry& entry = found->second;
    if (!entry.busy) {
      // Held again: not among the files that may be forgotten until this action ends.
      if (entry.listed) {
        order_.erase(entry.remembered);
        entry.listed = false;
      }
      entry.busy = true;
      entry.deadline = now + turnWait_;
      return Turn(this, key, true, entry.last);
    }
    // The bound is the holder's, shared by all that wait for it: however many detections of a
    // stalled file come, they lose that much time together and no more.
    const auto deadline = entry.deadline;
    if (now >= deadline) return Turn(this, key, false, std::nullopt);
    ++waiting_;
    released_.wait_until(lock, deadline);
    --waiting_;
  }
}

void FileActionLedger::release(const FileActionKey& key, std::optional<FileActionRecord> record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    entry.busy = false;
    if (record) {
      bytes_ -= entry.bytes;
      entry.bytes = bytesOf(key, *record);
      bytes_ += entry.bytes;
      entry.last = std::move(record);
    }
    if (!entry.last) {
      entries_.erase(found);
    } else {
      entry.remembered = order_.insert(order_.end(), key);
      entry.listed = true;
    }
    while (!order_.empty() && (order_.size() > kRememberedFiles || bytes_ > kRememberedBytes)) {
      const auto oldest = entries_.find(order_.front());
      order_.pop_front();
      if (oldest == entries_.end()) continue;
      bytes_ -= oldest->second.bytes;
      entries_.erase(oldest);
    }
  }
  released_.notify_all();
}

FileActionLedger& fileActionLedger() {
  // Never destroyed: detached clean jobs may still act while the process exits.
  static FileActionLedger* const ledger = new FileActionLedger(kTurnWait);
  return *ledger;
}
