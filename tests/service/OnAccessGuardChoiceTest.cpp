/*
 * Checks how an on-access guard is picked and how an access event is turned into an answer. The
 * first half feeds kernel releases, a marker file and fake guards to the choice, then looks at the
 * guard left in current and the calls it recorded. The second half sends events through the scan
 * request with a replaced file scanner, which returns fixed results and keeps the requests it saw.
 * The halves meet in scanAccessEvent, the function a chosen guard is given for its verdicts.
 * Tables of named cases drive most of this, with fresh databases for each case.
 */
#include "service/OnAccessGuardChoice.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "foundation/TextEncoding.h"
#include "service/ScanRequest.h"
#include "service/support/RecordingGuard.h"
#include "service/support/ServiceDatabases.h"

namespace {

struct ReleaseCase {
  const char* release;
  std::vector<long> numbers;
};

// Each run of digits becomes one number and all other characters only separate them, so
// "el7.x86_64" gives 7, 86 and 64. Text without digits gives an empty list. At most 16 numbers are
// kept: in the last case 17 and 18 are dropped.
TEST(KernelReleaseNumbersTest, DigitsAnywhereInTheTextAreRead) {
  const ReleaseCase cases[] = {
      {"3.10.0-957.el7.x86_64", {3, 10, 0, 957, 7, 86, 64}},
      {"4.4", {4, 4}},
      {"", {}},
      {"generic", {}},
      {"v6.1-rc2", {6, 1, 2}},
      {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  for (const ReleaseCase& c : cases) EXPECT_EQ(kernelReleaseNumbers(c.release), c.numbers) << c.release;
}

struct ChoiceCase {
  const char* name;
  bool marker;          // the kernel-module marker file exists
  const char* release;  // null: the release cannot be read
  bool kernelGuard;     // the guard over the kernel modules is available
  bool fanotifyGuard;
  // Stored as SG.Active before the choice; when it isn't 0 the chosen guard must be started as
  // well as initialised.
  int32_t sgActive;
  const char* logged;  // the choice's own line
  const char* chosen;  // "kernel", "fanotify" or "" for none
};

// The first two rows both have a 3.10 kernel and both guards available, so the marker file alone
// decides between them. Without the marker the kernel-module guard isn't used even though it is
// available. 3.18.1 already takes the ordinary Fanotify line, not the one for old kernels.
const ChoiceCase kChoiceCases[] = {
    {"KernelModulesInstalled", true, "3.10.0", true, true, 0, "Going to initializing TIRN mode on access guard...",
     "kernel"},
    {"OldKernelFallsBackToFanotify", false, "3.10.0-957.el7", true, true, 0,
     "TIRN kernel module is NOT installed (kernel_ver<=3.18)! Force continuing with Fanotify mode...", "fanotify"},
    {"Kernel318UsesFanotify", false, "3.18.1", true, true, 1, "Going to initializing Fanotify mode on access guard...",
     "fanotify"},
    {"Kernel44UsesFanotify", false, "4.4.0", true, true, 1, "Going to initializing Fanotify mode on access guard...",
     "fanotify"},
    {"UnreadableReleaseGivesNoGuard", false, nullptr, true, true, 1, "There is not any solution for on-access guard!",
     ""},
    // Neither guard is available: the choice is made, nothing answers, protection stays off.
    {"ChosenGuardUnavailable", false, "6.1.0", false, false, 1, "There is not any solution for on-access guard!", ""},
};

class GuardChoiceTest : public ::testing::TestWithParam<ChoiceCase> {
 protected:
  ServiceDatabases databases_;
};

TEST_P(GuardChoiceTest, ChoosesInitialisesAndStarts) {
  const ChoiceCase& c = GetParam();
  RecordingGuard kernel, fanotify;
  IOnAccessGuard* current = nullptr;
  int cleanJobStarts = 0;
  GuardChoiceEnvironment environment;
  environment.kernelModuleMarker = databases_.root() + "/tirn";
  if (c.marker) std::ofstream(environment.kernelModuleMarker) << "x";
  // Returning false stands for a release that can't be read; the output string is then left
  // untouched.
  environment.kernelRelease = [&c](std::string& release) {
    if (!c.release) return false;
    release = c.release;
    return true;
  };
  environment.kernelModuleGuard = [&]() -> IOnAccessGuard* { return c.kernelGuard ? &kernel : nullptr; };
  environment.fanotifyGuard = [&]() -> IOnAccessGuard* { return c.fanotifyGuard ? &fanotify : nullptr; };
  environment.startCleanJobs = [&] { ++cleanJobStarts; };
  environment.current = &current;
  environment.settings = &databases_.settings();
  // Must be set before the choice runs, because the guard is started, or not, during that call.
  databases_.settings().setInt("SG.Active", c.sgActive, true);

  ::testing::internal::CaptureStderr();
  chooseOnAccessGuard(environment);
  const std::string log = ::testing::internal::GetCapturedStderr();

  // Searched for rather than compared whole, since the log may hold other lines, such as the "SG
  // active" one checked below.
  EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  const std::string chosen = c.chosen;
  RecordingGuard* expected = chosen == "kernel" ? &kernel : chosen == "fanotify" ? &fanotify : nullptr;
  EXPECT_EQ(current, expected);
  if (!expected) {
    // The fallback of -99 tells a stored 0 from a setting that was never written.
    EXPECT_EQ(databases_.settings().getInt("private.SG.HasSupportedOnAccessSolution", -99), 0);
    EXPECT_EQ(cleanJobStarts, 0);
    EXPECT_EQ(log.find("Begin clean job."), std::string::npos);
    // The checks below dereference the expected guard, which is null here.
    return;
  }
  EXPECT_EQ(cleanJobStarts, 1);
  // The whole list is compared, so order and repeats count: init comes first and once, and start
  // follows only when SG.Active is set.
  std::vector<std::string> calls{"init"};
  if (c.sgActive) calls.push_back("start");
  EXPECT_EQ(expected->calls, calls);
  ASSERT_NE(expected->verdict, nullptr);
  EXPECT_EQ(*expected->verdict, &scanAccessEvent);
  EXPECT_EQ(log.find("SG active") != std::string::npos, c.sgActive != 0);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Choices, GuardChoiceTest, ::testing::ValuesIn(kChoiceCases),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

// A guard already chosen is kept: the second call neither looks again nor asks for another.
TEST(GuardChoiceRepeatTest, ChosenGuardIsKept) {
  ServiceDatabases databases;
  RecordingGuard first, other;
  IOnAccessGuard* current = &first;
  GuardChoiceEnvironment environment;
  // With no marker and kernel 5.10, a new choice would lead to the fanotify guard, so other would
  // become current if the existing guard were not kept.
  environment.kernelModuleMarker = databases.root() + "/absent";
  environment.kernelRelease = [](std::string& release) {
    release = "5.10";
    return true;
  };
  environment.fanotifyGuard = [&]() -> IOnAccessGuard* { return &other; };
  environment.current = &current;
  environment.settings = &databases.settings();
  chooseOnAccessGuard(environment);
  EXPECT_EQ(current, &first);
  // The kept guard is still initialised by this call.
  EXPECT_EQ(first.calls, std::vector<std::string>{"init"});
  EXPECT_TRUE(other.calls.empty());
}

}  // namespace

// An accessed path the request can't hold whole is let through unscanned: cut to fit, it would
// name (and the final action would act on) another file.
TEST(ScanAccessEventTest, PathTooLongForTheRequestIsNotScanned) {
  ServiceDatabases databases;
  const std::string file = databases.root() + "/a.txt";
  std::ofstream(file) << "text";
  std::string cutToFile = databases.root();
  // Pads with slashes so that the path is exactly kScanPathCapacity - 1 characters long and still
  // names a.txt, as repeated slashes count as one. With a capacity of 4096 and a root of 20
  // characters, file has 26, so 4069 slashes are added: 20 + 4069 + 6 = 4095. The suffix added
  // below makes it too long, and cutting it to fit would give the existing file's path.
  cutToFile.append(kScanPathCapacity - 1 - file.size(), '/');
  cutToFile += "/a.txt";
  AccessEvent event;
  event.path = cutToFile + "-not-a";
  event.kind = 2;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(scanAccessEvent(event), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("| INFO  | Skipping a path longer than 4095 bytes\n"), std::string::npos) << log;
}

namespace {

struct VerdictCase {
  const char* name;
  int32_t scannerCode;  // what the file scanner returns (4: it scanned)
  uint8_t verdict;      // the result's verdict when it scanned
  bool generic;         // the detection came from a generic engine
  int32_t genMode;      // SG.DefAct.Gen.Mode
  // 0 lets the access go on and 1 blocks it.
  int32_t answer;
  bool interactiveLine;
};

// The answer doesn't grow with the result code: 2 and 4 block, while 3 and 100 allow. The last two
// rows differ only in the generic mode, which changes the logged line but not the answer.
const VerdictCase kVerdictCases[] = {
    {"CleanAllows", 4, 0, false, 0, 0, false},                                  // result 0
    {"NotScannedAllows", 0, 0, false, 0, 0, false},                             // result 1
    {"InfectedBlocks", 4, 2, false, 0, 1, false},                               // result 2
    {"Result3Allows", 4, 3, false, 0, 0, false},                                // result 3
    {"ArchiveUnknownBlocks", 4, 4, false, 0, 1, false},                         // result 4
    {"ScannerFailureAllows", 3, 0, false, 0, 0, false},                         // result 100
    {"GenericResultInInteractiveModeAllowsAndSaysSo", 4, 3, true, 0, 0, true},  // result 3
    {"GenericResultWithGenericActionsAllows", 4, 3, true, 1, 0, false},         // result 3
};

class ScanAccessVerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(ScanAccessVerdictTest, ResultCodeGivesTheAnswer) {
  const VerdictCase& c = GetParam();
  ServiceDatabases databases;
  const std::string file = databases.root() + "/opened.bin";
  std::ofstream(file) << "content";
  databases.settings().setInt("SG.DefAct.Gen.Mode", c.genMode, true);
  // On for every row, so the generic rows differ from "Result3Allows" only by the detection's tag
  // and the mode.
  databases.settings().setInt("SG.GenericEngineActive", 1, true);

  std::vector<FileScanRequest> seen;
  // Only path, kind and process are given; the descriptor and the after-answer list keep their
  // defaults, which the afterAnswer check below relies on.
  AccessEvent event{file, 2, static_cast<int32_t>(getpid())};
  ::testing::internal::CaptureStderr();
  const int32_t answer = scanAccessEventWith(event, [&](ScanRequest& request) {
    request.settings = &databases.settings();
    request.fileScanner = [&](const FileScanRequest& scan, FileScanResult& out) {
      seen.push_back(scan);
      out.done = 1;
      out.verdict = c.verdict;
      if (c.verdict != 0) {
        DetectionRecord hit = DetectionRecord::forSignature(L"Test.Hit");
        // Adds the generic mark and keeps the other bits of the tag.
        if (c.generic) hit.tag |= kGenericDetectionTag;
        out.detections.append(hit);
      }
      return c.scannerCode;
    };
  });
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(answer, c.answer);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].onAccess, 1);
  // Without a descriptor of the guard's, nothing is left for after the answer.
  EXPECT_EQ(seen[0].afterAnswer, nullptr);
  EXPECT_EQ(seen[0].path, fromUtf8(file));
  // Comparing two truth values also proves that the line is absent in the rows that don't expect
  // it.
  EXPECT_EQ(log.find("| INFO  | Guard interactive mode, do noting.\n") != std::string::npos, c.interactiveLine) << log;
}

INSTANTIATE_TEST_SUITE_P(Results, ScanAccessVerdictTest, ::testing::ValuesIn(kVerdictCases),
                         [](const ::testing::TestParamInfo<VerdictCase>& info) { return info.param.name; });

// A guard holding the opened file hands its descriptor over: the scanner reads through it (never
// the name, nor the hash cache's answer for the name), and a name too long for the request is
// still scanned, under a marked, cut name that leads nowhere.
struct DescriptorCase {
  const char* name;
  size_t nameLength;  // 0: the real file's name
  // Looked at only for the long name; the real file's name must arrive unchanged.
  const char* shownPrefix;
};

const DescriptorCase kDescriptorCases[] = {
    {"NamedFile", 0, ""},
    {"NameLongerThanTheRequestHolds", 6000, "(unverified) /"},
};

class ScanAccessDescriptorTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(ScanAccessDescriptorTest, ScannerReadsTheGuardsDescriptor) {
  const DescriptorCase& c = GetParam();
  ServiceDatabases databases;
  const std::string file = databases.root() + "/opened.bin";
  std::ofstream(file) << "content";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The long name is "/" and 5999 times "n", 6000 characters in all. No such file exists, so the
  // content can be reached only through fd.
  const std::string name = c.nameLength == 0 ? file : "/" + std::string(c.nameLength - 1, 'n');
  std::vector<std::function<void()>> afterAnswer;
  AccessEvent event{name, 0, static_cast<int32_t>(getpid()), fd, &afterAnswer};
  std::vector<FileScanRequest> seen;
  const int32_t answer = scanAccessEventWith(event, [&](ScanRequest& request) {
    request.settings = &databases.settings();
    request.fileScanner = [&](const FileScanRequest& scan, FileScanResult& out) {
      seen.push_back(scan);
      out.done = 1;
      out.verdict = 2;
      out.detections.append(DetectionRecord::forSignature(L"Test.Hit"));
      return 4;
    };
  });
  // The test opened the descriptor and closes it itself, after the call that uses it has returned.
  close(fd);
  EXPECT_EQ(answer, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].openedDescriptor, fd);
  // Set because a cached result is looked up by name, and the name may not belong to the file
  // behind the descriptor.
  EXPECT_EQ(seen[0].noCacheQuery, 1);
  // What the guard runs after its answer reaches the scanner.
  EXPECT_EQ(seen[0].afterAnswer, &afterAnswer);
  const std::string shown = toUtf8(seen[0].path);
  if (c.nameLength == 0) {
    EXPECT_EQ(shown, file);
  } else {
    // rfind with position 0 can match only at the start, so this tests for a prefix. The strict
    // size check after it leaves room for the closing zero in the request's path.
    EXPECT_EQ(shown.rfind(c.shownPrefix, 0), 0u) << shown.substr(0, 40);
    EXPECT_LT(shown.size(), kScanPathCapacity);
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ScanAccessDescriptorTest, ::testing::ValuesIn(kDescriptorCases),
                         [](const ::testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

}  // namespace
