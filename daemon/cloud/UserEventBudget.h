// What one user can make the cloud stores take. Every file a user's process makes the guard
// report (a detection, a file seen run) becomes up to two event rows, an inventory row and
// file-store rows, so a user writing the same detected bytes under new names as fast as the
// disk takes them would grow the stores without limit. Events about distinct contents are all
// kept; an event about content (SHA-256) with the verdict an event admitted for the same user in
// the same second already had is a repeat and is counted, not stored, so one content adds at
// most one event a second per user. The count is told when the user's next event is admitted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

class UserEventBudget {
 public:
  // Contents remembered for one user in one second; past them an event is kept, never lost.
  static constexpr std::size_t kMaxContentsPerSecond = 4096;
  // Users followed at once; past them every other user shares one window, which only holds
  // back more of their repeats, never fewer.
  static constexpr std::size_t kMaxUsers = 64;

  // True when the event that `user` caused about `content` (its SHA-256 and verdict; empty when
  // unknown, never a repeat) in the wall-clock `second` is stored one by one. *heldBack gets the number of this user's
  // events held back since the last one admitted (on true), *total all held back for the user (always). Safe from any
  // thread.
  bool admit(const std::wstring& user, const std::string& content, int64_t second, std::uint64_t* heldBack,
             std::uint64_t* total);

 private:
  struct Window {
    int64_t second = INT64_MIN;
    std::set<std::string> contents;
    std::uint64_t heldBack = 0;
    std::uint64_t total = 0;
  };
  std::mutex mutex_;
  std::map<std::wstring, Window> windows_;
};
