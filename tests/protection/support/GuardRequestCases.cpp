/*
 * Runs a table of raw request packets through a started guard and checks each outcome from several
 * sides: the response written, the calls that reached the verdict function, the clean-path set,
 * the dispatcher's counters and the log. The guard calls recordingVerdict on threads of its own
 * choosing, so the recorded events sit behind verdictMutex while the test thread polls with
 * waitFor. The answer and the hold count are atomics, which lets a test change them without that
 * lock. Each case clears the shared state first, then queues its packet, waits for a sign that it
 * was handled, and only then compares.
 */
#include "protection/support/GuardRequestCases.h"

#include "tirn-vettingclient.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

using namespace std::chrono_literals;

std::mutex verdictMutex;
std::condition_variable verdictChanged;
std::vector<AccessEvent> verdictEvents;
std::vector<std::string> verdictThreads;
std::atomic<int32_t> verdictResult{0};
std::atomic<int> holdUntilCallers{0};

int32_t recordingVerdict(const AccessEvent& event) {
  // Linux limits a thread name to 16 bytes with its NUL, so this buffer holds any name whole.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::unique_lock lock(verdictMutex);
  verdictEvents.push_back(event);
  verdictThreads.emplace_back(name);
  // The event just added may be the one that held callers wait for. With holdUntilCallers at 3,
  // the first two calls sleep and release the mutex, and the third makes the size 3, wakes them
  // and passes its own check at once. With 0 nobody waits. If the count is never reached, each
  // caller gives up after ten seconds and answers anyway.
  verdictChanged.notify_all();
  // Held callers stay inside until that many are in at once.
  verdictChanged.wait_for(lock, 10s, [] { return static_cast<int>(verdictEvents.size()) >= holdUntilCallers.load(); });
  // Loaded after the wait, so a verdict set while callers are held is the one they return.
  return verdictResult.load();
}

AccessVerdictFn verdictSlot = recordingVerdict;

// The condition is tested before the clock, so it runs at least once even with a zero limit. It
// runs on the calling thread with no lock held, so it must take whatever mutex its data needs.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  // Moving on by one character counts overlapping matches: "aa" is found twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

void resetRecordingVerdict() {
  std::lock_guard lock(verdictMutex);
  verdictEvents.clear();
  verdictThreads.clear();
  verdictResult = 0;
  holdUntilCallers = 0;
}

// Returns a copy made under the lock, so callers can walk it while the guard's threads keep
// recording.
std::vector<AccessEvent> recordedEvents() {
  std::lock_guard lock(verdictMutex);
  return verdictEvents;
}

namespace {

enum class Answer { None, Allow, Deny };

// The table fills these members by position, so a new member belongs at the end, with a default
// that leaves the existing rows true.
struct RequestCase {
  const char* name;
  Bytes request;
  bool paused = false;
  bool cleanBefore = false;  // the path is in the clean-path set beforehand
  int32_t verdict = 0;       // what the verdict function answers
  Answer answer = Answer::Allow;
  std::vector<int32_t> vettedKinds = {};  // the kinds the verdict function was asked with
  bool cleanAfter = false;
  bool posted = false;  // handed to the dispatcher (change and written file)
};

FileRequestFields fields(uint32_t operation, uint32_t openFlags = 0, const std::string& path = "/srv/file.bin") {
  FileRequestFields f;
  f.operation = operation;
  f.openFlags = openFlags;
  f.path = path;
  return f;
}

Bytes request(FileRequestFields f) { return fileRequest(f); }

Bytes withoutResponseRequired(FileRequestFields f) {
  f.responseRequired = 0;
  return fileRequest(f);
}

Bytes withMode(FileRequestFields f, uint32_t mode, uint32_t required) {
  f.mode = mode;
  f.responseRequired = required;
  return fileRequest(f);
}

Bytes withType(FileRequestFields f, uint32_t type) {
  f.type = type;
  return fileRequest(f);
}

// A request whose payload stops `cut` bytes short (the header says so too).
Bytes cutShort(const Bytes& whole, size_t cut) {
  // The cut must leave the 12-byte header whole. A request for "/srv/file.bin" is 68 + 13 + 1 = 82
  // bytes; cutting 1 leaves 81, and the length at offset 8 becomes 69.
  Bytes shorter(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut));
  const Bytes length = le32Bytes(static_cast<uint32_t>(shorter.size() - 12));
  std::copy(length.begin(), length.end(), shorter.begin() + 8);
  return shorter;
}

// Several rows that expect Allow with no vetted kinds set the verdict to 1, so a guard that asked
// after all would show up as a denial too. Answer::None means that no response is written, which
// is different from a denial.
std::vector<RequestCase> requestCases() {
  const Bytes readClose = request(fields(2));
  const Bytes pathWithoutNul = cutShort(readClose, 1);
  Bytes pathWithoutNulNotRequired = pathWithoutNul;
  // Byte 16 is the low byte of responseRequired, after the 12-byte header and the 4-byte vetting
  // id. The field holds 1, so clearing this byte makes it 0.
  pathWithoutNulNotRequired[16] = 0;
  return {
      {"ProcStatusAllowedWithoutResponseRequired", withoutResponseRequired(fields(1, 0, "/proc/self/status"))},
      {"DirectoryAllowedWithoutResponseRequired", withMode(fields(2), 040755, 0)},
      {"SystemTreesAllowedUnscanned", request(fields(2, 1, "/run/user/1000/x.bin"))},
      {"DevAndSysAllowedUnscanned", request(fields(2, 0, "/sys/kernel/notes"))},
      {"LookAlikeOfASystemTreeIsVetted",
       request(fields(2, 0, "/procx/file")),
       false,
       false,
       0,
       Answer::Allow,
       {0},
       true},
      {"RegularFileWithoutResponseRequiredGetsNothing", withoutResponseRequired(fields(2)), false, false, 1,
       Answer::None},
      {"WriteOpenLeavesTheCleanSetIsPostedTwiceAndAllowedUnscanned",
       request(fields(1, 1)),
       false,
       true,
       1,
       Answer::Allow,
       {},
       false,
       true},
      {"ReadWriteOpenCountsAsWriting", request(fields(1, 2)), false, true, 1, Answer::Allow, {}, false, true},
      {"CloseAfterWritingIsVettedWithKind2EvenWhenClean",
       request(fields(2, 1)),
       false,
       true,
       0,
       Answer::Allow,
       {2},
       true},
      {"CloseAfterWritingDeniedLeavesTheSet", request(fields(2, 2)), false, true, 1, Answer::Deny, {2}, false},
      {"ReadOpenAllowedUnscanned", request(fields(1, 0)), false, false, 1, Answer::Allow, {}},
      {"ExecAllowedUnscanned", request(fields(3, 0)), false, false, 1, Answer::Allow, {}},
      {"ReadCloseVettedWithKind0", readClose, false, false, 0, Answer::Allow, {0}, true},
      {"ReadCloseOfACleanPathAnsweredFromTheSet", readClose, false, true, 1, Answer::Allow, {}, true},
      {"OperationZeroActsAsAClose", request(fields(0, 0)), false, false, 0, Answer::Allow, {0}, true},
      {"ExtendedFileRequestReadAlike",
       withType(fields(2, 0), TIRN_PKT_EXTFILEDETAIL),
       false,
       false,
       0,
       Answer::Allow,
       {0},
       true},
      {"Verdict4WrittenAs1", readClose, false, false, 4, Answer::Deny, {0}},
      {"VerdictMinus1WrittenAs1", readClose, false, false, -1, Answer::Deny, {0}},
      {"PausedAnswersAllowWithoutChecks", request(fields(2, 1)), true, false, 1, Answer::Allow, {}},
      {"PausedWithoutResponseRequiredGetsNothing", withoutResponseRequired(fields(1, 0, "/proc/x")), true, false, 0,
       Answer::None},
      {"FileSystemRequestAllowed", plainRequest(TIRN_PKT_FILESYSTEMDETAIL, 1, 1, 40)},
      {"ExtendedFileSystemRequestAllowed", plainRequest(TIRN_PKT_EXTFILESYSTEMDETAIL, 1, 1, 40)},
      {"FileSystemRequestWithoutResponseRequiredGetsNothing", plainRequest(TIRN_PKT_FILESYSTEMDETAIL, 1, 0, 40), false,
       false, 0, Answer::None},
      {"ExtendedDetailsOnlyGetNothing", plainRequest(TIRN_PKT_EXTVETDETAILONLY, 1, 1, 8), false, false, 0,
       Answer::None},
      {"TruncatedFileRequestAllowedUnread", plainRequest(TIRN_PKT_FILEDETAIL, 1, 1, 40), false, false, 1,
       Answer::Allow},
      {"PathWithoutNulAllowedUnread", pathWithoutNul, false, false, 1, Answer::Allow},
      {"PathWithoutNulNotRequiredGetsNothing", pathWithoutNulNotRequired, false, false, 1, Answer::None},
      // Too short to say whether a verdict is awaited.
      {"BlockWithoutResponseRequiredFieldGetsNothing", tirnPacket(TIRN_PKT_FILEDETAIL, le32Bytes(1)), false, false, 1,
       Answer::None},
  };
}

}  // namespace

// Leave holdUntilCallers at 0 or 1 before calling: a case makes at most one expected verdict call,
// and a higher count would hold it for ten seconds. The guard must not have met a malformed
// request yet, because one case checks for a count of 1.
void checkRequestCases(TIRNOnAccessGuard& guard, FileChangeDispatcher& dispatcher, std::mutex& changedMutex,
                       std::vector<std::string>& changed, const GuardDevice& device) {
  ASSERT_TRUE(guard.isActive());
  // Answered by the fixture's own verdict and used to know a case's request was handled.
  const uint32_t sentinelBase = 1000000;
  uint32_t vettingId = 1;
  for (const RequestCase& c : requestCases()) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(verdictMutex);
      verdictEvents.clear();
    }
    {
      std::lock_guard lock(changedMutex);
      changed.clear();
    }
    guard.clearCleanPaths();
    verdictResult = c.verdict;
    // The only path put in the set beforehand is the default one of the file requests, so a row
    // with cleanBefore must use that path.
    if (c.cleanBefore) guard.addCleanPath("/srv/file.bin");
    // A stopped guard is still expected to read and answer its device, so the waits below work for
    // paused cases as well.
    if (c.paused) guard.stop();
    const auto seenCounters = dispatcher.counters();
    // Every case posts the same file for the same process: a record still waiting from the
    // case before covers the new one, which then counts as coalesced.
    const auto seenBefore = seenCounters.seenQueued + seenCounters.seenTaken + seenCounters.seenCoalesced;

    Bytes packet = c.request;
    ++vettingId;
    const Bytes id = le32Bytes(vettingId);
    // A fresh id per case keeps an earlier response from being taken for this one. The shortest
    // packet in the table is exactly 16 bytes, so it gets its id too.
    if (packet.size() >= 16) std::copy(id.begin(), id.end(), packet.begin() + 12);
    ::testing::internal::CaptureStderr();
    device.queue(packet);
    if (c.answer != Answer::None) {
      EXPECT_TRUE(waitFor([&] { return device.responseOf(vettingId).has_value(); }));
    } else {
      // Read after the case's request; once it is answered (and a little later) the case's
      // request has had its turn.
      device.queue(plainRequest(TIRN_PKT_FILESYSTEMDETAIL, sentinelBase + vettingId, 1));
      EXPECT_TRUE(waitFor([&] { return device.responseOf(sentinelBase + vettingId).has_value(); }));
      std::this_thread::sleep_for(20ms);
    }
    // The dispatcher's consumer runs apart from the answer, so a response alone does not show that
    // the change has arrived.
    if (c.posted) {
      EXPECT_TRUE(waitFor([&] {
        std::lock_guard lock(changedMutex);
        return !changed.empty();
      }));
    }
    // This ends the capture, so it comes after the waits; anything logged later would be missed.
    const std::string log = ::testing::internal::GetCapturedStderr();

    const auto response = device.responseOf(vettingId);
    switch (c.answer) {
      case Answer::None:
        EXPECT_FALSE(response.has_value());
        break;
      case Answer::Allow:
        EXPECT_EQ(response, std::optional<uint32_t>(0));
        break;
      case Answer::Deny:
        EXPECT_EQ(response, std::optional<uint32_t>(1));
        break;
    }
    std::vector<int32_t> kinds;
    for (const AccessEvent& event : recordedEvents()) {
      kinds.push_back(event.kind);
      EXPECT_EQ(event.pid, 4242);
    }
    EXPECT_EQ(kinds, c.vettedKinds);
    // The path up to its NUL, or to the packet's end for the cases without one.
    std::string path;
    // The path starts at 68, after the 12-byte header and 56 bytes of fixed fields. A packet of 60
    // bytes never enters the loop and gives an empty path.
    for (size_t at = 68; at < packet.size() && packet[at] != 0; ++at) path.push_back(static_cast<char>(packet[at]));
    // A vetted case is checked under the path in its own packet, such as "/procx/file". A case
    // that was neither vetted nor clean beforehand leaves the set unchecked.
    if (!c.vettedKinds.empty()) {
      EXPECT_EQ(recordedEvents().front().path, path);
      EXPECT_EQ(guard.isCleanPath(path), c.cleanAfter);
    } else if (c.cleanBefore) {
      EXPECT_EQ(guard.isCleanPath("/srv/file.bin"), c.cleanAfter);
    }
    {
      std::lock_guard lock(changedMutex);
      EXPECT_EQ(changed, c.posted ? std::vector<std::string>{"/srv/file.bin"} : std::vector<std::string>{});
    }
    const auto seenAfter = dispatcher.counters();
    EXPECT_EQ(seenAfter.seenQueued + seenAfter.seenTaken + seenAfter.seenCoalesced - seenBefore, c.posted ? 1u : 0u);
    // Malformed requests are reported at most once a minute: the first one is.
    const std::string name = c.name;
    // Cases are picked out by name here, so renaming one changes what is checked. This row must
    // stay ahead of the other malformed ones in the table to be the one reported. Its size is 12 +
    // 8 + 40 = 60 bytes.
    if (name == "TruncatedFileRequestAllowedUnread") {
      EXPECT_NE(log.find("Malformed file request of 60 bytes answered allow (1 malformed so far)"), std::string::npos)
          << log;
    } else if (name.find("WithoutNul") == std::string::npos) {
      EXPECT_EQ(log.find("Malformed"), std::string::npos) << log;
    }
    // Later cases need a running guard. The checks above are EXPECTs, which carry on after a
    // failure, so this restart is still reached.
    if (c.paused) guard.start();
  }
}
