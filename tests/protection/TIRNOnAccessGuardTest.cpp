#include "protection/TIRNOnAccessGuard.h"

#include "protection/FileChangeDispatcher.h"
#include "protection/support/FakeInterceptorDevice.h"
#include "protection/support/VettingRequests.h"

#include "common/TempDir.h"

#include "tirn-vettingclient.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What the verdict function saw, what it answers, and whether it holds its callers.
std::mutex verdictMutex;
std::condition_variable verdictChanged;
std::vector<AccessEvent> verdictEvents;
std::vector<std::string> verdictThreads;
std::atomic<int32_t> verdictResult{0};
std::atomic<int> holdUntilCallers{0};

int32_t recordingVerdict(const AccessEvent& event)
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lock(verdictMutex);
    verdictEvents.push_back(event);
    verdictThreads.emplace_back(name);
    verdictChanged.notify_all();
    // Held callers stay inside until that many are in at once.
    verdictChanged.wait_for(lock, 10s, [] { return static_cast<int>(verdictEvents.size()) >= holdUntilCallers.load(); });
    return verdictResult.load();
}

AccessVerdictFn verdictSlot = recordingVerdict;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

int countOf(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// The control script as a test stands it in: every call is recorded with the shell that ran
// it, and tirn_enable fails while "fail-enable" exists.
const char* const kStandInScript = R"(
tirn_enable() { echo "enable ${BASH_VERSION:+bash}" >> "$(dirname "${BASH_SOURCE[0]}")/calls"; [[ ! -e "$(dirname "${BASH_SOURCE[0]}")/fail-enable" ]]; }
tirn_disable() { echo "disable ${BASH_VERSION:+bash}" >> "$(dirname "${BASH_SOURCE[0]}")/calls"; }
)";

class TIRNGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream(dir.file("tirn")) << kStandInScript;
        options.controlScript = dir.file("tirn");
        options.dispatcher = &dispatcher;
        std::lock_guard lock(verdictMutex);
        verdictEvents.clear();
        verdictThreads.clear();
        verdictResult = 0;
        holdUntilCallers = 0;
    }
    void TearDown() override
    {
        // The workers end once their blocked reads are woken.
        device.shutDown();
        guard.reset();
    }

    // Makes the guard, starts its workers and waits for all eight to read.
    void initGuard()
    {
        guard = std::make_unique<TIRNOnAccessGuard>(options);
        guard->init(&verdictSlot);
        ASSERT_TRUE(guard->waitForReadingWorkers(TIRNOnAccessGuard::kWorkers, 10s));
    }

    std::string calls() { return readFile(dir.file("calls")); }
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::vector<AccessEvent> events()
    {
        std::lock_guard lock(verdictMutex);
        return verdictEvents;
    }

    std::mutex changedMutex;
    std::vector<std::string> changed;

    TempDir dir;
    FakeInterceptorDevice device{dir.path()};
    FileChangeDispatcher dispatcher{{{"recorder", [this](const std::string& path) {
                                          std::lock_guard lock(changedMutex);
                                          changed.push_back(path);
                                      }}},
                                    {16384, 4096, std::chrono::hours(1), std::chrono::seconds(60)}};
    TIRNGuardOptions options;
    std::unique_ptr<TIRNOnAccessGuard> guard;
};

// ---- The request table ----

enum class Answer { None, Allow, Deny };

struct RequestCase {
    const char* name;
    Bytes request;
    bool paused = false;
    bool cleanBefore = false;   // the path is in the clean-path set beforehand
    int32_t verdict = 0;        // what the verdict function answers
    Answer answer = Answer::Allow;
    std::vector<int32_t> vettedKinds = {};  // the kinds the verdict function was asked with
    bool cleanAfter = false;
    bool posted = false;        // handed to the dispatcher (change and written file)
};

FileRequestFields fields(uint32_t operation, uint32_t openFlags = 0, const std::string& path = "/srv/file.bin")
{
    FileRequestFields f;
    f.operation = operation;
    f.openFlags = openFlags;
    f.path = path;
    return f;
}

Bytes request(FileRequestFields f) { return fileRequest(f); }

Bytes withoutResponseRequired(FileRequestFields f)
{
    f.responseRequired = 0;
    return fileRequest(f);
}

Bytes withMode(FileRequestFields f, uint32_t mode, uint32_t required)
{
    f.mode = mode;
    f.responseRequired = required;
    return fileRequest(f);
}

Bytes withType(FileRequestFields f, uint32_t type)
{
    f.type = type;
    return fileRequest(f);
}

// A request whose payload stops `cut` bytes short (the header says so too).
Bytes cutShort(const Bytes& whole, size_t cut)
{
    Bytes shorter(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut));
    const Bytes length = le32Bytes(static_cast<uint32_t>(shorter.size() - 12));
    std::copy(length.begin(), length.end(), shorter.begin() + 8);
    return shorter;
}

std::vector<RequestCase> requestCases()
{
    const Bytes readClose = request(fields(2));
    const Bytes pathWithoutNul = cutShort(readClose, 1);
    Bytes pathWithoutNulNotRequired = pathWithoutNul;
    pathWithoutNulNotRequired[16] = 0;
    return {
        {"ProcStatusAllowedWithoutResponseRequired", withoutResponseRequired(fields(1, 0, "/proc/self/status"))},
        {"DirectoryAllowedWithoutResponseRequired", withMode(fields(2), 040755, 0)},
        {"SystemTreesAllowedUnscanned", request(fields(2, 1, "/run/user/1000/x.bin"))},
        {"DevAndSysAllowedUnscanned", request(fields(2, 0, "/sys/kernel/notes"))},
        {"LookAlikeOfASystemTreeIsVetted", request(fields(2, 0, "/procx/file")), false, false, 0, Answer::Allow, {0},
         true},
        {"RegularFileWithoutResponseRequiredGetsNothing", withoutResponseRequired(fields(2)), false, false, 1,
         Answer::None},
        {"WriteOpenLeavesTheCleanSetIsPostedTwiceAndAllowedUnscanned", request(fields(1, 1)), false, true, 1,
         Answer::Allow, {}, false, true},
        {"ReadWriteOpenCountsAsWriting", request(fields(1, 2)), false, true, 1, Answer::Allow, {}, false, true},
        {"CloseAfterWritingIsVettedWithKind2EvenWhenClean", request(fields(2, 1)), false, true, 0, Answer::Allow, {2},
         true},
        {"CloseAfterWritingDeniedLeavesTheSet", request(fields(2, 2)), false, true, 1, Answer::Deny, {2}, false},
        {"ReadOpenAllowedUnscanned", request(fields(1, 0)), false, false, 1, Answer::Allow, {}},
        {"ExecAllowedUnscanned", request(fields(3, 0)), false, false, 1, Answer::Allow, {}},
        {"ReadCloseVettedWithKind0", readClose, false, false, 0, Answer::Allow, {0}, true},
        {"ReadCloseOfACleanPathAnsweredFromTheSet", readClose, false, true, 1, Answer::Allow, {}, true},
        {"OperationZeroActsAsAClose", request(fields(0, 0)), false, false, 0, Answer::Allow, {0}, true},
        {"ExtendedFileRequestReadAlike", withType(fields(2, 0), TIRN_PKT_EXTFILEDETAIL), false, false, 0,
         Answer::Allow, {0}, true},
        {"Verdict4WrittenAs1", readClose, false, false, 4, Answer::Deny, {0}},
        {"VerdictMinus1WrittenAs1", readClose, false, false, -1, Answer::Deny, {0}},
        {"PausedAnswersAllowWithoutChecks", request(fields(2, 1)), true, false, 1, Answer::Allow, {}},
        {"PausedWithoutResponseRequiredGetsNothing", withoutResponseRequired(fields(1, 0, "/proc/x")), true, false, 0,
         Answer::None},
        {"FileSystemRequestAllowed", plainRequest(TIRN_PKT_FILESYSTEMDETAIL, 1, 1, 40)},
        {"ExtendedFileSystemRequestAllowed", plainRequest(TIRN_PKT_EXTFILESYSTEMDETAIL, 1, 1, 40)},
        {"FileSystemRequestWithoutResponseRequiredGetsNothing", plainRequest(TIRN_PKT_FILESYSTEMDETAIL, 1, 0, 40),
         false, false, 0, Answer::None},
        {"ExtendedDetailsOnlyGetNothing", plainRequest(TIRN_PKT_EXTVETDETAILONLY, 1, 1, 8), false, false, 0,
         Answer::None},
        {"TruncatedFileRequestAllowedUnread", plainRequest(TIRN_PKT_FILEDETAIL, 1, 1, 40), false, false, 1,
         Answer::Allow},
        {"PathWithoutNulAllowedUnread", pathWithoutNul, false, false, 1, Answer::Allow},
        {"PathWithoutNulNotRequiredGetsNothing", pathWithoutNulNotRequired, false, false, 1, Answer::None},
        // Too short to say whether a verdict is awaited.
        {"BlockWithoutResponseRequiredFieldGetsNothing", tirnPacket(TIRN_PKT_FILEDETAIL, le32Bytes(1)), false, false,
         1, Answer::None},
    };
}

TEST_F(TIRNGuardTest, RequestsAndTheirAnswers)
{
    initGuard();
    guard->start();
    ASSERT_TRUE(guard->isActive());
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
        guard->clearCleanPaths();
        verdictResult = c.verdict;
        if (c.cleanBefore)
            guard->addCleanPath("/srv/file.bin");
        if (c.paused)
            guard->stop();
        const auto seenCounters = dispatcher.counters();
        const auto seenBefore = seenCounters.seenQueued + seenCounters.seenTaken;

        Bytes packet = c.request;
        ++vettingId;
        const Bytes id = le32Bytes(vettingId);
        if (packet.size() >= 16)
            std::copy(id.begin(), id.end(), packet.begin() + 12);
        ::testing::internal::CaptureStderr();
        device.queuePacket(packet);
        if (c.answer != Answer::None) {
            EXPECT_TRUE(waitFor([&] { return responseFor(device.writes(), vettingId).has_value(); }));
        } else {
            // Read after the case's request; once it is answered (and a little later) the case's
            // request has had its turn.
            device.queuePacket(plainRequest(TIRN_PKT_FILESYSTEMDETAIL, sentinelBase + vettingId, 1));
            EXPECT_TRUE(waitFor([&] { return responseFor(device.writes(), sentinelBase + vettingId).has_value(); }));
            std::this_thread::sleep_for(20ms);
        }
        if (c.posted) {
            EXPECT_TRUE(waitFor([&] {
                std::lock_guard lock(changedMutex);
                return !changed.empty();
            }));
        }
        const std::string log = ::testing::internal::GetCapturedStderr();

        const auto response = responseFor(device.writes(), vettingId);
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
        for (const AccessEvent& event : events()) {
            kinds.push_back(event.kind);
            EXPECT_EQ(event.pid, 4242);
        }
        EXPECT_EQ(kinds, c.vettedKinds);
        // The path up to its NUL, or to the packet's end for the cases without one.
        std::string path;
        for (size_t at = 68; at < packet.size() && packet[at] != 0; ++at)
            path.push_back(static_cast<char>(packet[at]));
        if (!c.vettedKinds.empty()) {
            EXPECT_EQ(events().front().path, path);
            EXPECT_EQ(guard->isCleanPath(path), c.cleanAfter);
        } else if (c.cleanBefore) {
            EXPECT_EQ(guard->isCleanPath("/srv/file.bin"), c.cleanAfter);
        }
        {
            std::lock_guard lock(changedMutex);
            EXPECT_EQ(changed, c.posted ? std::vector<std::string>{"/srv/file.bin"} : std::vector<std::string>{});
        }
        const auto seenAfter = dispatcher.counters();
        EXPECT_EQ(seenAfter.seenQueued + seenAfter.seenTaken - seenBefore, c.posted ? 1u : 0u);
        // Malformed requests are reported at most once a minute: the first one is.
        const std::string name = c.name;
        if (name == "TruncatedFileRequestAllowedUnread") {
            EXPECT_NE(log.find("Malformed file request of 60 bytes answered allow (1 malformed so far)"),
                      std::string::npos)
                << log;
        } else if (name.find("WithoutNul") == std::string::npos) {
            EXPECT_EQ(log.find("Malformed"), std::string::npos) << log;
        }
        if (c.paused)
            guard->start();
    }
}

// ---- Workers ----

TEST_F(TIRNGuardTest, EightWorkersRegisterAsGroupZeroAndVetSideBySide)
{
    ::testing::internal::CaptureStderr();
    initGuard();
    guard->start();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("| INFO  | Going to initialize guard...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("| INFO  | All 8 guard threads are up and running.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("| INFO  | Guard initialized.\n"), std::string::npos) << log;

    int registrations = 0, timeouts = 0;
    for (const auto& call : device.ioctls()) {
        if (call.request == TIRN_VC_IOCTL_REGISTER) {
            ++registrations;
            EXPECT_EQ(call.packet, tirnPacket(TIRN_PKT_REG, le32Bytes(0)));
        } else if (call.request == TIRN_VC_IOCTL_SETWAITTIMEOUT) {
            ++timeouts;
            EXPECT_EQ(call.packet, tirnPacket(TIRN_PKT_SETVETTIMEOUT, le32Bytes(0)));
        }
    }
    EXPECT_EQ(registrations, 8);
    EXPECT_EQ(timeouts, 8);
    EXPECT_EQ(device.exclusionState(), "active");

    // Eight closes held in the verdict function at once: one on each worker.
    holdUntilCallers = 8;
    for (uint32_t i = 0; i < 8; ++i)
        device.queuePacket(fileRequest({0x1000, 100 + i, 1, 7, 2, 0, 0100644, "/srv/f" + std::to_string(i)}));
    ASSERT_TRUE(waitFor([&] { return device.writes().size() == 8; }));
    std::set<std::string> names;
    {
        std::lock_guard lock(verdictMutex);
        names.insert(verdictThreads.begin(), verdictThreads.end());
    }
    EXPECT_EQ(names, (std::set<std::string>{"guard_0", "guard_1", "guard_2", "guard_3", "guard_4", "guard_5",
                                            "guard_6", "guard_7"}));
}

// Each set-up step that fails ends every worker with its own line, releasing what it opened.
TEST_F(TIRNGuardTest, FailedSetUpStepEndsEachWorkerWithItsLine)
{
    // The process-exclusion device goes active on its own open, then again for the worker:
    // only the second time fails.
    static std::mutex activeMutex;
    static std::map<int, int> activeCalls;  // per descriptor
    static const InterceptorDeviceCalls* underlying = nullptr;
    const struct {
        const char* line;
        std::function<void(FakeInterceptorDevice&, InterceptorDeviceCalls&)> arrange;
    } steps[] = {
        {"pe_init error!", [](FakeInterceptorDevice& device, InterceptorDeviceCalls&) {
             device.failIoctl(TIRN_PE_IOCTL_IDLE, EIO);
         }},
        {"pe_active error!",
         [](FakeInterceptorDevice& device, InterceptorDeviceCalls& wrapped) {
             underlying = &device.calls();
             activeCalls.clear();
             wrapped = device.calls();
             wrapped.ioctl = [](void* context, int fd, unsigned long request, void* argument) {
                 if (request == TIRN_PE_IOCTL_ACTIVE) {
                     std::lock_guard lock(activeMutex);
                     if (++activeCalls[fd] == 2) {
                         errno = EIO;
                         return -1;
                     }
                 }
                 return underlying->ioctl(context, fd, request, argument);
             };
             // A descriptor number is used again after its close: its count starts over.
             wrapped.close = [](void* context, int fd) {
                 {
                     std::lock_guard lock(activeMutex);
                     activeCalls.erase(fd);
                 }
                 return underlying->close(context, fd);
             };
             setInterceptorDeviceCalls(&wrapped);
         }},
        {"Failed to initialize vc!", [](FakeInterceptorDevice& device, InterceptorDeviceCalls&) {
             device.failIoctl(TIRN_VC_IOCTL_SETWAITTIMEOUT, EIO);
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.line);
        TempDir otherDir;
        FakeInterceptorDevice other(otherDir.path());
        InterceptorDeviceCalls wrapped;
        step.arrange(other, wrapped);
        ::testing::internal::CaptureStderr();
        {
            TIRNOnAccessGuard failing(options);
            failing.init(&verdictSlot);
            EXPECT_TRUE(waitFor([&] { return failing.liveWorkers() == 0; }));
            other.shutDown();
        }
        const std::string log = ::testing::internal::GetCapturedStderr();
        for (unsigned i = 0; i < 8; ++i) {
            EXPECT_NE(log.find("| ERROR | @@@ thread [" + std::to_string(i) + "] " + step.line + "\n"),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(countOf(log, "] Cleaning up things and exiting.\n"), 8) << log;
        EXPECT_EQ(other.openDescriptors(), 0u);
    }
}

TEST_F(TIRNGuardTest, ThreadCreationIsRetriedABoundedNumberOfTimes)
{
    int calls = 0;
    options.spawnAttempts = 3;
    options.spawnPause = 1ms;
    // Calls 3 and 4 are worker 2's first tries; 8 to 10 are all of worker 5's.
    options.createThread = [&calls](pthread_t* thread, void* (*body)(void*), void* argument) {
        ++calls;
        if (calls == 3 || calls == 4 || (calls >= 8 && calls <= 10))
            return EAGAIN;
        return pthread_create(thread, nullptr, body, argument);
    };
    guard = std::make_unique<TIRNOnAccessGuard>(options);
    ::testing::internal::CaptureStderr();
    guard->init(&verdictSlot);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 12);
    EXPECT_EQ(countOf(log, "| ERROR | Spawning thread 2 failed!\n"), 2) << log;
    EXPECT_EQ(countOf(log, "| ERROR | Spawning thread 5 failed!\n"), 3) << log;
    EXPECT_NE(log.find("| INFO  | All 7 guard threads are up and running.\n"), std::string::npos) << log;
    EXPECT_TRUE(guard->waitForReadingWorkers(7, 10s));
    EXPECT_EQ(guard->liveWorkers(), 7);
}

// A device whose reads keep failing does not make the workers spin.
TEST_F(TIRNGuardTest, WorkersBackOffWhileReadsKeepFailing)
{
    initGuard();
    const size_t before = device.flagsAtReads().size();
    device.shutDown();
    std::this_thread::sleep_for(600ms);
    const size_t reads = device.flagsAtReads().size() - before;
    // Pauses of 1, 2, 4 ... 512 ms: about ten reads a worker in this time, not thousands.
    EXPECT_GE(reads, 8u);
    EXPECT_LE(reads, 8u * 14) << reads;
}

// ---- Start, stop, finalize and the control script ----

TEST_F(TIRNGuardTest, StartAndStopSwitchInterceptionThroughBash)
{
    guard = std::make_unique<TIRNOnAccessGuard>(options);
    ::testing::internal::CaptureStderr();
    guard->start();
    guard->stop();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("| INFO  | Guard is Not initialized yet, returning from start...\n"), std::string::npos);
    EXPECT_NE(log.find("| INFO  | Guard is Not initialized yet, returning from stop...\n"), std::string::npos);
    EXPECT_EQ(calls(), "");

    guard->init(&verdictSlot);
    ASSERT_TRUE(guard->waitForReadingWorkers(8, 10s));
    EXPECT_FALSE(guard->isActive());
    ::testing::internal::CaptureStderr();
    guard->start();
    guard->start();  // already vetting: nothing
    EXPECT_TRUE(guard->isActive());
    guard->finalize();  // while vetting: only logs
    guard->stop();
    guard->stop();
    EXPECT_FALSE(guard->isActive());
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls(), "enable bash\ndisable bash\n");
    EXPECT_NE(log.find("| INFO  | Start called...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("| INFO  | All threads signaled to do their work!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("| INFO  | Guard is running, Stop it first.\n"), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "| INFO  | Going to stop Guard...\n"), 1) << log;

    // Finalized while paused: start only logs, the workers keep answering.
    guard->finalize();
    ::testing::internal::CaptureStderr();
    guard->start();
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("returning from start..."), std::string::npos);
    device.queuePacket(fileRequest({0x1000, 9, 1, 1, 2, 1, 0100644, "/srv/a"}));
    EXPECT_TRUE(waitFor([&] { return responseFor(device.writes(), 9) == std::optional<uint32_t>(0); }));
    EXPECT_TRUE(events().empty());
}

// A control script that fails keeps the guard paused: said once per streak of failures, tried
// again no sooner than the retry period.
TEST_F(TIRNGuardTest, FailingEnableKeepsTheGuardPaused)
{
    options.enableRetryPeriod = 1000ms;
    std::ofstream(dir.file("fail-enable")) << "";
    guard = std::make_unique<TIRNOnAccessGuard>(options);
    guard->init(&verdictSlot);
    ::testing::internal::CaptureStderr();
    guard->start();
    guard->start();
    EXPECT_FALSE(guard->isActive());
    EXPECT_EQ(calls(), "enable bash\n");
    std::this_thread::sleep_for(1100ms);
    guard->start();
    EXPECT_FALSE(guard->isActive());
    EXPECT_EQ(calls(), "enable bash\nenable bash\n");
    std::filesystem::remove(dir.file("fail-enable"));
    guard->start();  // within the period: not tried
    EXPECT_FALSE(guard->isActive());
    std::this_thread::sleep_for(1100ms);
    guard->start();
    EXPECT_TRUE(guard->isActive());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(log, "| ERROR | Control script " + dir.file("tirn") +
                               " failed to run tirn_enable (status 1), the guard stays paused\n"),
              1)
        << log;
    EXPECT_EQ(countOf(log, "| INFO  | Start called...\n"), 1) << log;

    // A missing script fails the same way.
    guard->stop();
    std::filesystem::remove(dir.file("tirn"));
    guard->start();
    EXPECT_FALSE(guard->isActive());
}

}  // namespace
