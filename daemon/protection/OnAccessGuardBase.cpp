/*
 * Keeps the clean-path set, split over mutex-guarded shards, together with the guard's flags and
 * its verdict call. Work on one path locks that path's shard; emptying or counting the set locks
 * all of them in array order, so two such callers cannot deadlock. cleanPathTotal_ follows the
 * shards' sizes, which lets addCleanPath test the limit without taking every lock.
 */
#include "protection/OnAccessGuardBase.h"

#include <functional>
#include <mutex>

OnAccessGuardBase::CleanPathShard& OnAccessGuardBase::shardOf(const std::string& path) {
  return cleanPathShards_[std::hash<std::string>{}(path) % kCleanPathShards];
}

std::vector<std::unique_lock<std::mutex>> OnAccessGuardBase::lockAllShards() {
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(kCleanPathShards);
  for (CleanPathShard& shard : cleanPathShards_) locks.emplace_back(shard.mutex);
  return locks;
}

void OnAccessGuardBase::addCleanPath(const std::string& path) {
  CleanPathShard& shard = shardOf(path);
  // With 500,000 paths held the next one is still added; at 500,001 the set is emptied first, and
  // the new path is then its only member.
  if (cleanPathTotal_.load() > kCleanPathLimit) {
    // No shard lock may be held here: the mutexes are not recursive, and lockAllShards takes this
    // path's shard as well.
    const auto locks = lockAllShards();
    // Looked at again under every lock: another thread may have emptied the set meanwhile.
    if (cleanPathTotal_.load() > kCleanPathLimit) {
      for (CleanPathShard& each : cleanPathShards_) each.paths.clear();
      cleanPathTotal_.store(0);
    }
    if (shard.paths.insert(path).second) ++cleanPathTotal_;
    return;
  }
  std::lock_guard lock(shard.mutex);
  // A path already present is not counted twice, which keeps the total equal to the shards' sizes.
  if (shard.paths.insert(path).second) ++cleanPathTotal_;
}

bool OnAccessGuardBase::isCleanPath(const std::string& path) {
  CleanPathShard& shard = shardOf(path);
  std::lock_guard lock(shard.mutex);
  return shard.paths.count(path) != 0;
}

void OnAccessGuardBase::removeCleanPath(const std::string& path) {
  CleanPathShard& shard = shardOf(path);
  std::lock_guard lock(shard.mutex);
  if (shard.paths.erase(path) != 0) --cleanPathTotal_;
}

void OnAccessGuardBase::clearCleanPaths() {
  const auto locks = lockAllShards();
  for (CleanPathShard& shard : cleanPathShards_) shard.paths.clear();
  cleanPathTotal_.store(0);
}

std::size_t OnAccessGuardBase::cleanPathCount() {
  const auto locks = lockAllShards();
  std::size_t count = 0;
  for (CleanPathShard& shard : cleanPathShards_) count += shard.paths.size();
  return count;
}

bool OnAccessGuardBase::isActive() { return !paused(); }

void OnAccessGuardBase::setInitialized(bool value) {
  initialized_.store(value ? 1 : 0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void OnAccessGuardBase::setPaused(bool value) {
  paused_.store(value ? 1 : 0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

int32_t OnAccessGuardBase::verdictOf(const AccessEvent& event) const {
  AccessVerdictFn* slot = verdictSlot_.load();
  if (slot == nullptr || *slot == nullptr) return 1;
  return (*slot)(event);
}
