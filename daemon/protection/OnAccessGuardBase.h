// The state that every on-access guard keeps in the same way, written once: the initialized and
// paused flags, the verdict slot and the clean-path set.
#pragma once

#include "protection/IOnAccessGuard.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

class OnAccessGuardBase : public IOnAccessGuard {
 public:
  // Above this many paths the next addCleanPath empties the set first: the set lives in
  // memory only and must not grow with every file the machine ever opened.
  static constexpr std::size_t kCleanPathLimit = 500000;

  void addCleanPath(const std::string& path) override;
  bool isCleanPath(const std::string& path) override;
  void removeCleanPath(const std::string& path) override;
  void clearCleanPaths() override;
  bool isActive() override;

  std::size_t cleanPathCount();

 protected:
  OnAccessGuardBase() = default;

  // Workers read both flags without a lock for every request; each write is followed by a
  // full fence so that a worker sees a stop no later than its next request.
  bool initialized() const { return initialized_.load() != 0; }
  void setInitialized(bool value);
  bool paused() const { return paused_.load() != 0; }
  void setPaused(bool value);

  void setVerdictSlot(AccessVerdictFn* slot) { verdictSlot_.store(slot); }
  bool hasVerdictSlot() const { return verdictSlot_.load() != nullptr; }
  // The function is read from the slot at every verdict, so a slot the service changes takes
  // effect at the next access. Blocks (1) without a slot or without a function in it.
  int32_t verdictOf(const AccessEvent& event) const;

 private:
  // Every guard worker looks a path up here for each access, so the set is split into shards,
  // each under a mutex of its own, by the path's hash: workers asking about different paths
  // seldom meet on a lock. Only membership is ever asked, so each shard is hashed too.
  static constexpr std::size_t kCleanPathShards = 16;
  struct alignas(64) CleanPathShard {
    std::mutex mutex;
    std::unordered_set<std::string> paths;
  };
  CleanPathShard& shardOf(const std::string& path);
  // Takes every shard's lock, always in shard order.
  std::vector<std::unique_lock<std::mutex>> lockAllShards();

  std::atomic<uint8_t> initialized_{0};
  std::atomic<uint8_t> paused_{1};
  std::atomic<AccessVerdictFn*> verdictSlot_{nullptr};
  std::array<CleanPathShard, kCleanPathShards> cleanPathShards_;
  std::atomic<std::size_t> cleanPathTotal_{0};
};
