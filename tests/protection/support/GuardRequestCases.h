// The kernel-module guard's tests shared by the fake device and the modules' own devices: the
// verdict function they hand the guard, and the table of requests with the answers they get.
#pragma once

#include "protection/FileChangeDispatcher.h"
#include "protection/TIRNOnAccessGuard.h"
#include "protection/support/VettingRequests.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What the verdict function saw, what it answers, and whether it holds its callers.
extern std::mutex verdictMutex;
extern std::condition_variable verdictChanged;
extern std::vector<AccessEvent> verdictEvents;
extern std::vector<std::string> verdictThreads;
extern std::atomic<int32_t> verdictResult;
extern std::atomic<int> holdUntilCallers;

// Records the event and the calling thread's name, then answers `verdictResult`; held callers
// stay inside until `holdUntilCallers` are in at once.
int32_t recordingVerdict(const AccessEvent& event);
extern AccessVerdictFn verdictSlot;
// Forgets what was seen and answers 0 without holding.
void resetRecordingVerdict();
std::vector<AccessEvent> recordedEvents();

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
int countOf(const std::string& text, const std::string& needle);

// Hands each request of the table to a started guard's device and checks what the guard made of
// it: the answer written (`responseOf` a vetting id), the kinds vetted, the clean-path set and
// what reached the dispatcher (whose consumer appends to `changed`).
struct GuardDevice {
  std::function<void(const Bytes& packet)> queue;
  std::function<std::optional<std::uint32_t>(std::uint32_t vettingId)> responseOf;
};
void checkRequestCases(TIRNOnAccessGuard& guard, FileChangeDispatcher& dispatcher, std::mutex& changedMutex,
                       std::vector<std::string>& changed, const GuardDevice& device);
