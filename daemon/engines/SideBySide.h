#pragma once

#include <system_error>
#include <thread>
#include <utility>

// Work started on a thread of its own that runs until wait() or the end of the object's scope,
// whichever comes first, so no way out of the scope leaves it running. Where no thread can be
// started, or the work is too small to be worth one (worthAThread false), it runs at once on the
// constructing thread; the result never depends on which. The work must not write anything the
// constructing thread touches before wait().
class BackgroundWork {
 public:
  template <typename Work>
  BackgroundWork(bool worthAThread, Work&& work) {
    if (worthAThread) {
      try {
        thread_ = std::thread(work);  // a copy: the caller's may be a temporary
        return;
      } catch (const std::system_error&) {
      }
    }
    work();
  }
  ~BackgroundWork() { wait(); }
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Runs first in the background and second on the calling thread; returns when both are done.
template <typename First, typename Second>
void sideBySide(bool worthAThread, First&& first, Second&& second) {
  BackgroundWork other(worthAThread, std::forward<First>(first));
  second();
}
