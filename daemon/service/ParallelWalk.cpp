#include "service/ParallelWalk.h"

#include <cstdio>
#include <exception>

#include "foundation/Log.h"
#include "foundation/ThreadName.h"

namespace {

// Files queued per scan thread: enough that a slow file (a big archive) at the front of the
// queue leaves the other threads work, few enough that a walk of the whole file system keeps
// only a small window in memory.
constexpr size_t kQueuedPerThread = 64;
// Files waiting for a thread, per thread, below which the walk goes on finding files before it
// hands on more results: handing on a result is a whole record to the client, and threads left
// without files while the walking thread sends would idle.
constexpr size_t kWaitingPerThread = 4;

}  // namespace

ParallelWalk::ParallelWalk(ScanRequest& walk, int32_t threads, ScanProgressCallback progress, void* context)
    : walk_(walk),
      maxThreads_(static_cast<size_t>(threads < 1 ? 1 : threads)),
      window_(maxThreads_ * kQueuedPerThread),
      waitingWanted_(maxThreads_ * kWaitingPerThread),
      progress_(progress),
      context_(context) {}

ParallelWalk::~ParallelWalk() { stopThreads(); }

void ParallelWalk::stopThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  workReady_.notify_all();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

void ParallelWalk::submit(const std::string& path, uint64_t size) {
  auto job = std::make_unique<Job>();
  job->path = path;
  job->size = size;
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(std::move(job));
  // Threads start as files come, so a scan of one file starts one thread.
  if (threads_.size() < maxThreads_ && threads_.size() < queue_.size()) {
    threads_.emplace_back([this] { work(); });
    setThreadName(threads_.back().native_handle(), "scan_file");
  }
  // A wake-up per file only where a thread waits for one: the walking thread is the one that
  // also sends every record.
  if (idleThreads_ > 0) workReady_.notify_one();
  deliver(lock, false, true);
  while (queue_.size() >= window_) deliver(lock, true, true);
}

void ParallelWalk::finish() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!queue_.empty()) deliver(lock, true, false);
  }
  stopThreads();
}

void ParallelWalk::deliver(std::unique_lock<std::mutex>& lock, bool wait, bool walking) {
  if (wait) {
    walkWaits_ = true;
    jobDone_.wait(lock, [this] { return queue_.empty() || queue_.front()->done; });
    walkWaits_ = false;
  }
  // A walk that goes on stops handing on while threads run short of files, unless the window
  // is full and only handing on makes room.
  const auto feedFirst = [&] { return walking && queue_.size() < window_ && queue_.size() - started_ < waitingWanted_; };
  while (!queue_.empty() && queue_.front()->done && !feedFirst()) {
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    --started_;
    lock.unlock();
    handOn(*job);
    lock.lock();
  }
}

void ParallelWalk::handOn(const Job& job) {
  // A progress callback that stopped the walk hears of nothing after it, and the counts stay
  // those of the files it heard of, as on one thread.
  if (walk_.stopFlag_->load() != 0) return;
  const int32_t scannedBefore = walk_.scannedCount;
  const int32_t infectedBefore = walk_.infectedCount;
  for (const Report& report : job.reports) {
    walk_.setPath(report.path);
    walk_.scannedCount = scannedBefore + report.scanned;
    walk_.infectedCount = infectedBefore + report.infected;
    progress_(walk_, report.result, report.record, context_);
    if (walk_.stopFlag_->load() != 0) return;
  }
  walk_.scannedCount = scannedBefore + job.scanned;
  walk_.infectedCount = infectedBefore + job.infected;
  walk_.fileSize = job.size;
}

void ParallelWalk::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idleThreads_;
    workReady_.wait(lock, [this] { return closing_ || started_ < queue_.size(); });
    --idleThreads_;
    if (closing_) return;
    Job& job = *queue_[started_++];
    lock.unlock();
    run(job);
    lock.lock();
    job.done = true;
    if (walkWaits_) jobDone_.notify_all();
  }
}

void ParallelWalk::run(Job& job) {
  // Files queued before the walk was stopped are not scanned any more.
  if (walk_.stopFlag_->load() != 0) return;
  try {
    std::unique_ptr<ScanRequest> file = walk_.fileRequestOfWalk();
    file->setPath(job.path);
    file->scanWalkedFile(job.size, progress_ ? &ParallelWalk::collect : nullptr, &job);
    job.scanned = file->scannedCount;
    job.infected = file->infectedCount;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s | ERROR | Scan of %s failed: %s\n", logTimestamp(), job.path.c_str(), error.what());
  }
}

void ParallelWalk::collect(ScanRequest& request, int32_t result, const DetectionRecord& record, void* context) {
  auto* job = static_cast<Job*>(context);
  job->reports.push_back(Report{request.path, result, record, request.scannedCount, request.infectedCount});
}
