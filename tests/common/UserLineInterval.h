#pragma once

// The interval of the user lines' throttle for one scope, and the daemon's second again after it,
// however the scope ends (a failed ASSERT included). A test that counts each line sets 0 (nothing
// held back); one that shows the holding back sets the second anew, which also forgets the lines
// earlier tests wrote.
#include <chrono>

#include "foundation/UserLines.h"

class UserLineInterval {
 public:
  explicit UserLineInterval(LogThrottle::Clock::duration interval) { userLineThrottle().setInterval(interval); }
  ~UserLineInterval() { userLineThrottle().setInterval(std::chrono::seconds(1)); }
  UserLineInterval(const UserLineInterval&) = delete;
  UserLineInterval& operator=(const UserLineInterval&) = delete;
};
