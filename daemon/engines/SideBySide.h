#pragma once

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

// Work started on a thread of its own that runs until wait() or the end of the object's scope,
// whichever comes first, so no way out of the scope leaves it running. Where no thread can be
// started, or the work is too small to be worth one (worthAThread false), it runs at once on the
// constructing thread; the result never depends on which. The work must not write anything the
// constructing thread touches before wait(). An exception the work throws on its thread is
// thrown again by wait() (a thread may not end by one); the end of scope only joins.
class BackgroundWork {
 public:
  template <typename Work>
  BackgroundWork(bool worthAThread, Work&& work) {
    if (worthAThread) {
      try {
        // A copy of the work: the caller's may be a temporary.
        thread_ = std::thread([this, work] {
          try {
            work();
          } catch (...) {
            error_ = std::current_exception();
          }
        });
        return;
      } catch (const std::system_error&) {
      }
    }
    work();
  }
  ~BackgroundWork() { join(); }
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  void wait() {
    join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::thread thread_;
  std::exception_ptr error_;
};

// Runs first in the background and second on the calling thread; returns when both are done.
template <typename First, typename Second>
void sideBySide(bool worthAThread, First&& first, Second&& second) {
  BackgroundWork other(worthAThread, std::forward<First>(first));
  second();
  other.wait();
}
