#include "service/ParallelWalk.h"

#include <cstdio>
#include <exception>

#include "engines/matcher/BinarySignatureMatcher.h"
#include "foundation/Log.h"
#include "foundation/ThreadName.h"

namespace {

// Files queued per scan thread. A walk alternates stretches where sending the records is the
// slower part (many small files) with stretches where scanning is (big libraries); the scan
// threads may run this far ahead through the first so that they are not idle in the second.
// Each queued file holds its path and its results (a record only where it has detections): a
// megabyte or two in all.
constexpr size_t kQueuedPerThread = 512;

const DetectionRecord& freshRecord() {
  static const DetectionRecord fresh;
  return fresh;
}

}  // namespace

ParallelWalk::ParallelWalk(ScanRequest& walk, int32_t threads, ScanProgressCallback progress, void* context)
    : walk_(walk),
      maxThreads_(static_cast<size_t>(threads < 1 ? 1 : threads)),
      window_(maxThreads_ * kQueuedPerThread),
      progress_(progress),
      context_(context),
      reporter_(walk.fileRequestOfWalk()) {
  reporter_->setPath(walk.path);
  reporter_->scannedCount = walk.scannedCount;
  reporter_->infectedCount = walk.infectedCount;
  reporter_->fileSize = walk.fileSize;
}

ParallelWalk::~ParallelWalk() { stopThreads(); }

void ParallelWalk::stopThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  workReady_.notify_all();
  frontDone_.notify_all();
  roomMade_.notify_all();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
  if (handOnThread_.joinable()) handOnThread_.join();
  // What was handed on is what the walk counts, as on one thread.
  walk_.scannedCount = reporter_->scannedCount;
  walk_.infectedCount = reporter_->infectedCount;
  walk_.fileSize = reporter_->fileSize;
}

void ParallelWalk::submit(const std::string& path, uint64_t size, const FileIdentity& identity) {
  auto job = std::make_unique<Job>();
  job->path = path;
  job->size = size;
  job->identity = identity;
  queue(std::move(job));
}

void ParallelWalk::submitUnreached(const std::string& path) {
  auto job = std::make_unique<Job>();
  job->path = path;
  job->unreached = true;
  queue(std::move(job));
}

void ParallelWalk::queue(std::unique_ptr<Job> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  walkWaits_ = true;
  roomMade_.wait(lock, [this] { return closing_ || queue_.size() < window_; });
  walkWaits_ = false;
  if (closing_) return;
  queue_.push_back(std::move(job));
  // Threads start as files come, so a scan of one file starts one scan thread.
  if (threads_.size() < maxThreads_ && threads_.size() < queue_.size()) {
    threads_.emplace_back([this] { work(); });
    setThreadName(threads_.back().native_handle(), "scan_file");
  }
  if (!handOnThread_.joinable()) {
    handOnThread_ = std::thread([this] { handOnLoop(); });
    setThreadName(handOnThread_.native_handle(), "scan_results");
  }
  // A wake-up per file only where a thread waits for one, given after the lock is let go: a
  // woken thread that preempts the walker would otherwise find the lock held at once.
  const bool wake = idleThreads_ > 0;
  lock.unlock();
  if (wake) workReady_.notify_one();
}

void ParallelWalk::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    walkEnded_ = true;
  }
  frontDone_.notify_all();
  if (handOnThread_.joinable()) handOnThread_.join();
  stopThreads();
  if (handOnFailure_) std::rethrow_exception(handOnFailure_);
}

void ParallelWalk::handOnLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    handOnWaits_ = true;
    frontDone_.wait(lock, [this] { return closing_ || (queue_.empty() ? walkEnded_ : queue_.front()->done); });
    handOnWaits_ = false;
    if (closing_ || queue_.empty()) return;
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    --started_;
    const bool wakeWalk = walkWaits_;
    lock.unlock();
    if (wakeWalk) roomMade_.notify_one();
    if (!handOnFailure_) {
      try {
        handOn(*job);
      } catch (...) {
        // The walk ends as it would have where the callback ran on the walking thread; the
        // walking thread rethrows it once the threads are done.
        handOnFailure_ = std::current_exception();
        walk_.stopFlag_->store(1);
      }
    }
    job.reset();
    lock.lock();
  }
}

void ParallelWalk::handOn(const Job& job) {
  // A progress callback that stopped the walk hears of nothing after it, and the counts stay
  // those of the files it heard of, as on one thread.
  if (walk_.stopFlag_->load() != 0) return;
  ScanRequest& reporter = *reporter_;
  const int32_t scannedBefore = reporter.scannedCount;
  const int32_t infectedBefore = reporter.infectedCount;
  for (const Report& report : job.reports) {
    reporter.setPath(report.path);
    reporter.scannedCount = scannedBefore + report.scanned;
    reporter.infectedCount = infectedBefore + report.infected;
    reporter.actionNote = report.actionNote;
    progress_(reporter, report.result, report.record ? *report.record : freshRecord(), context_);
    // The callback stops the walk through the request it was given.
    if (const int32_t stop = reporter.stop.load(); stop != 0) walk_.stopFlag_->store(stop);
    if (walk_.stopFlag_->load() != 0) return;
  }
  reporter.scannedCount = scannedBefore + job.scanned;
  reporter.infectedCount = infectedBefore + job.infected;
  reporter.fileSize = job.size;
}

void ParallelWalk::work() {
  // The walk's threads fill the processors between them: the matcher gives none of them a
  // helper thread.
  const BinarySignatureMatcher::PoolThread pooled;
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
    if (handOnWaits_ && queue_.front().get() == &job) {
      // Woken with the lock still held, the hand-on thread would only wait for it again.
      lock.unlock();
      frontDone_.notify_one();
      lock.lock();
    }
  }
}

void ParallelWalk::run(Job& job) {
  // Files queued before the walk was stopped are not scanned any more.
  if (walk_.stopFlag_->load() != 0) return;
  try {
    std::unique_ptr<ScanRequest> file = walk_.fileRequestOfWalk();
    file->setPath(job.path);
    if (job.unreached)
      file->answerNotScanned(progress_ ? &ParallelWalk::collect : nullptr, &job);
    else
      file->scanWalkedFile(job.size, progress_ ? &ParallelWalk::collect : nullptr, &job, job.identity);
    job.scanned = file->scannedCount;
    job.infected = file->infectedCount;
  } catch (const std::exception& error) {
    logLine("ERROR", "Scan of %s failed: %s\n", job.path.c_str(), error.what());
  }
}

void ParallelWalk::collect(ScanRequest& request, int32_t result, const DetectionRecord& record, void* context) {
  auto* job = static_cast<Job*>(context);
  auto kept = record == freshRecord() ? nullptr : std::make_unique<DetectionRecord>(record);
  job->reports.push_back(
      Report{request.path, result, std::move(kept), request.scannedCount, request.infectedCount, request.actionNote});
}
