// What one user can make the cloud stores take. Every process a user starts, every connection
// they open and every file their processes make the guard report becomes one or more rows of the
// stores, so one user starting, connecting or writing as fast as the machine lets them would fill
// the stores and push every other user's events out of them. Each user's events are therefore
// charged to that user:
//   - an event about content (SHA-256) with the verdict an event admitted for the same user in
//     the same second already had is a repeat (the guard's events give their content);
//   - past the user's budget of rows (kRowsPerSecond a second, up to kRowBurst at once after a
//     quiet spell) an event is over budget.
// Neither is stored one by one: they are counted per user, and the count is told in one summary
// (an event of its own, and a line) when the user's next event is admitted or when the periodic
// work asks, at most once every kSummarySeconds per user, the first at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class UserEventBudget {
 public:
  // Contents remembered for one user in one second; past them an event is kept, never lost.
  static constexpr std::size_t kMaxContentsPerSecond = 4096;
  // Users followed at once; past them every other user shares one window, which only holds
  // back more of their events, never fewer.
  static constexpr std::size_t kMaxUsers = 64;

  struct Limits {
    // Rows a user's events may add a second, and at once after a quiet spell: a burst of a few
    // hundred processes, a build, a copied tree, is kept whole.
    int64_t rowsPerSecond = 50;
    int64_t burst = 1000;
    // Least seconds between two summaries of one user.
    int64_t summarySeconds = 60;
  };

  // What was held back for one user since the last summary, and by kind of event (its object
  // type's name).
  struct Summary {
    std::wstring user;
    std::uint64_t events = 0;
    std::uint64_t total = 0;  // since the budget was made
    std::map<std::string, std::uint64_t> byKind;
  };

  UserEventBudget() = default;
  explicit UserEventBudget(const Limits& limits) : limits_(limits) {}

  // True when the event that `user` caused, of `kind`, about `content` (empty: never a repeat),
  // worth `rows` rows, in the wall-clock `second`, is stored one by one. When it is and a summary
  // of this user is due, *due gets it (and the user's count starts again). Safe from any thread.
  bool admit(const std::wstring& user, const std::string& kind, const std::string& content, int64_t rows,
             int64_t second, Summary* due);
  // The summaries due at `second`: every user with events held back since the last summary, whose
  // last summary is kSummarySeconds old or who has had none.
  std::vector<Summary> dueSummaries(int64_t second);

  void setLimits(const Limits& limits);
  Limits limits();

 private:
  struct Window {
    // Repeats: the second and the contents admitted in it.
    int64_t second = INT64_MIN;
    std::set<std::string> contents;
    // Budget: rows still allowed, as of `refilled`.
    int64_t rows = 0;
    int64_t refilled = INT64_MIN;
    // Held back: since the last summary, and when that was.
    std::uint64_t untold = 0;
    std::uint64_t total = 0;
    std::map<std::string, std::uint64_t> untoldByKind;
    int64_t lastSummary = INT64_MIN;
  };
  Window& windowOf(const std::wstring& user, int64_t second);
  void refill(Window& window, int64_t second) const;
  bool summaryDue(const Window& window, int64_t second) const;
  static Summary takeSummary(const std::wstring& user, Window& window, int64_t second);

  std::mutex mutex_;
  Limits limits_;
  std::map<std::wstring, Window> windows_;
};
