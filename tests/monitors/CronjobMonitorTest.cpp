#include "common/BoundedCommand.h"
#include "common/UserLineInterval.h"
#include "monitors/CronjobMonitor.h"

#include "support/InventoryFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace {

using CrontabJob = CronjobMonitor::CrontabJob;
using AnacronJob = CronjobMonitor::AnacronJob;

class CronFixture : public InventoryFixture {
 public:
  std::unique_ptr<CronjobMonitor> start() {
    CronjobMonitorOptions options = calledOptions<CronjobMonitorOptions>();
    options.hashFiles = false;
    options.accounts.hasUser = [this](const std::string& name, bool) { return accounts.count(name) != 0; };
    options.accounts.interactiveUserNames = [this] {
      return std::vector<std::string>(interactive.begin(), interactive.end());
    };
    return std::make_unique<CronjobMonitor>(options);
  }
  // Options of a monitor that rescans at most once an hour, on no thread of its own.
  CronjobMonitorOptions throttledOptions() {
    CronjobMonitorOptions options;
    options.settings = &settings;
    options.publish = publisher();
    options.startThread = false;
    options.hashFiles = false;
    options.minimumInterval = std::chrono::hours(1);
    return options;
  }
  std::vector<CrontabJob> crontabJobs(CronjobMonitor& monitor) {
    std::vector<CrontabJob> jobs;
    EXPECT_TRUE(monitor.getCrontabJobs(&jobs, true));
    return jobs;
  }
  std::vector<AnacronJob> anacronJobs(CronjobMonitor& monitor) {
    std::vector<AnacronJob> jobs;
    EXPECT_TRUE(monitor.getAnacronJobs(&jobs, true));
    return jobs;
  }

  std::set<std::string> accounts{"user1", "user2", "root"};
  std::set<std::string> interactive{"user1", "user2", "root"};
};

std::string describe(const CrontabJob& job) {
  return job.user + "|" + std::to_string(job.minute) + " " + std::to_string(job.hour) + " " +
         std::to_string(job.dayOfMonth) + " " + std::to_string(job.month) + " " + std::to_string(job.dayOfWeek) + "|" +
         job.command + "|" + job.path;
}

std::string describe(const AnacronJob& job) {
  return std::to_string(job.period) + " " + std::to_string(job.delay) + "|" + job.identifier + "|" + job.command + "|" +
         job.path;
}

template <class Job>
std::vector<std::string> describeAll(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& job : jobs) out.push_back(describe(job));
  return out;
}

}  // namespace

// Every line form of a crontab, read from a user's file in the first crontab directory: the
// job each gives (or none), in file order.
TEST(CronjobMonitorTest, CrontabLinesGiveTheirJobs) {
  struct Case {
    std::string line;
    std::string job;  // empty: no job
  } cases[] = {
      {"*/5 * * * * /usr/bin/backup.sh --full", "0 -1 -1 -1 -1| /usr/bin/backup.sh --full"},
      {"0 3 * * 1-5 cmd", "0 3 -1 -1 0| cmd"},
      {"1,15 1 1 1 mon x", "0 1 1 1 0| x"},
      {"@reboot /usr/bin/x", "0 0 0 0 0|"},
      {"MAILTO=root", "0 0 0 0 0|"},
      {"   # comment", ""},
      {"\t#tabbed comment", ""},
      {"", ""},
      {"   ", "0 0 0 0 0|"},
      {"* *", "-1 -1 -1 -1 -1|"},
      {"5", "5 5 5 5 5|"},
      {"1 2 3 4 5", "1 2 3 4 5|"},
      {"1\t2  3 4 5\t  run  it ", "1 2 3 4 5|\t  run  it "},
      {"-5 * * * * neg", "-5 -1 -1 -1 -1| neg"},
      // Tokens the strict parse cannot read as a number give 0 and the scan goes on.
      {"- -- 99999999999 -99999999999 * x", "0 0 0 0 -1| x"},
      {"2147483647 -2147483648 * * * edge", "2147483647 -2147483648 -1 -1 -1| edge"},
      {"* * * * * /a # not a comment", "-1 -1 -1 -1 -1| /a # not a comment"},
  };
  CronFixture fixture;
  std::string text;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    text += c.line + "\n";
    if (!c.job.empty()) {
      const size_t bar = c.job.find('|');
      expected.push_back("user1|" + c.job.substr(0, bar) + "|" + c.job.substr(bar + 1) + "|/var/spool/cron//user1");
    }
  }
  fixture.root.write("var/spool/cron/user1", text + "no newline at the end");
  expected.push_back("user1|0 0 0 0 0||/var/spool/cron//user1");
  auto monitor = fixture.start();
  EXPECT_EQ(describeAll(fixture.crontabJobs(*monitor)), expected);
}

// Only regular files named after an account are crontabs, in both directories; a FIFO is
// neither read nor waited on.
TEST(CronjobMonitorTest, OnlyAccountsRegularFilesAreRead) {
  CronFixture fixture;
  fixture.root.write("var/spool/cron/user1", "1 * * * * a\n");
  fixture.root.write("var/spool/cron/crontabs/user2", "2 * * * * b\n");
  fixture.root.write("var/spool/cron/nobody-here", "3 * * * * c\n");
  fixture.root.write("var/spool/cron/elsewhere", "4 * * * * d\n");
  std::filesystem::create_symlink(fixture.root / "var/spool/cron/elsewhere",
                                  fixture.root / "var/spool/cron/crontabs/root");
  std::filesystem::create_directories(fixture.root / "var/spool/cron/crontabs/user1");
  ASSERT_EQ(mkfifo((fixture.root / "var/spool/cron/crontabs/user1/x").c_str(), 0600), 0);
  fixture.accounts.insert("elsewhere");
  ASSERT_EQ(mkfifo((fixture.root / "var/spool/cron/root").c_str(), 0600), 0);

  auto monitor = fixture.start();
  std::set<std::string> found;
  for (const CrontabJob& job : fixture.crontabJobs(*monitor)) found.insert(describe(job));
  EXPECT_EQ(found, (std::set<std::string>{
                       "user1|1 -1 -1 -1 -1| a|/var/spool/cron//user1",
                       "elsewhere|4 -1 -1 -1 -1| d|/var/spool/cron//elsewhere",
                       "user2|2 -1 -1 -1 -1| b|/var/spool/cron/crontabs/user2",
                   }));
}

TEST(CronjobMonitorTest, AnacronLinesGiveTheirJobs) {
  struct Case {
    std::string line;
    std::string job;  // empty: no job
  } cases[] = {
      {"@monthly 15 cron.monthly run-parts --report /etc/cron.monthly",
       "30 15|cron.monthly| run-parts --report /etc/cron.monthly"},
      {"@weekly 10 cron.weekly x", "0 10|cron.weekly| x"},
      {"7 25 a b", "7 25|a| b"},
      {"1 5 cron.daily", ""},
      {"SHELL=/bin/sh", ""},
      {"PATH=/usr/bin:/bin a b c", ""},
      {"START_HOURS_RANGE=3-22", ""},
      {"  # comment", ""},
      {"1\t\t5   id   many   blanks\there", "1 5|id| many blanks here"},
      {"- 99999999999 odd cmd", "0 0|odd| cmd"},
  };
  CronFixture fixture;
  std::string text;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    text += c.line + "\n";
    if (!c.job.empty()) expected.push_back(c.job + "|/etc/anacrontab");
  }
  fixture.root.write("etc/anacrontab", text);
  auto monitor = fixture.start();
  EXPECT_EQ(describeAll(fixture.anacronJobs(*monitor)), expected);
}

// The first start ever reports every job as seen; a restart reports nothing from its first
// scans, and later scans report only what changed since.
TEST(CronjobMonitorTest, FirstStartRestartAndChanges) {
  CronFixture fixture;
  fixture.root.write("var/spool/cron/user1", "1 * * * * /bin/a\n1 * * * * /bin/a\n");
  fixture.root.write("etc/anacrontab", "1 5 daily /bin/d\n");
  {
    auto monitor = fixture.start();
    EXPECT_EQ(fixture.takeTriggers(), (std::vector<int>{19, 19, 19}));
    EXPECT_EQ(fixture.settings.getInt("Cloud.CronjobMonitor.StartedOnceBefore", 0), 1);
  }
  fixture.root.write("var/spool/cron/user1", "1 * * * * /bin/a\n1 * * * * /bin/a\n1 * * * * /bin/a\n");
  auto monitor = fixture.start();
  EXPECT_TRUE(fixture.takeTriggers().empty()) << "a restart reports nothing from its first scans";
  EXPECT_EQ(fixture.crontabJobs(*monitor).size(), 3u);

  // Two equal lines each match one old job; a changed command is one new and one gone job.
  fixture.root.write("var/spool/cron/user1", "1 * * * * /bin/a\n1 * * * * /bin/b\n1 * * * * /bin/a\n");
  EXPECT_EQ(fixture.crontabJobs(*monitor).size(), 3u);
  std::vector<EventDocument> events = fixture.takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["Trigger"], "Create");
  EXPECT_EQ(events[0]["To"]["Autorun"]["Crontab"]["CommandLine"], " /bin/b");
  EXPECT_EQ(events[1]["Trigger"], "Remove");
  EXPECT_EQ(events[1]["To"]["Autorun"]["Crontab"]["CommandLine"], " /bin/a");

  // Only the identifier tells anacron jobs apart: a new period is no event, but shows.
  fixture.root.write("etc/anacrontab", "7 5 daily /bin/d\n");
  std::vector<AnacronJob> anacron = fixture.anacronJobs(*monitor);
  ASSERT_EQ(anacron.size(), 1u);
  EXPECT_EQ(anacron[0].period, 7);
  EXPECT_TRUE(fixture.takeEvents().empty());

  std::filesystem::remove(fixture.root / "etc/anacrontab");
  EXPECT_TRUE(fixture.anacronJobs(*monitor).empty());
  EXPECT_EQ(fixture.takeTriggers(), (std::vector<int>{15}));

  EXPECT_FALSE(monitor->getCrontabJobs(nullptr, true));
  EXPECT_FALSE(monitor->getAnacronJobs(nullptr, true));
}

// The event of a job: header, item and the crontab part, with the file facts of the command's
// first path when that exists, and empty facts when it does not.
TEST(CronjobMonitorTest, JobEvents) {
  CronFixture fixture;
  fixture.root.write("usr/bin/backup.sh", "#!/bin/sh\n");
  fixture.root.write("var/spool/cron/user1", "*/5 * * * * /usr/bin/backup.sh --full\n0 1 2 3 4 /no/such/file\n");
  fixture.root.write("etc/anacrontab", "@monthly 15 cron.monthly /usr/bin/backup.sh\n");
  auto monitor = fixture.start();
  std::vector<EventDocument> events = fixture.takeEvents();
  ASSERT_EQ(events.size(), 3u);
  for (const EventDocument& event : events) {
    EXPECT_EQ(event["Category"], "Repository");
    EXPECT_EQ(event["Type"], "Autorun");
    EXPECT_EQ(event["Engine"], "AutorunScanner");
    EXPECT_EQ(event["Detected"], false);
    EXPECT_EQ(event["From"], nlohmann::json::object());
    EXPECT_EQ(event["Detail"], nlohmann::json::object());
    EXPECT_EQ(event["To"]["Autorun"]["ID"].get<std::string>().size(), 36u);
  }
  EXPECT_NE(events[0]["To"]["Autorun"]["ID"], events[1]["To"]["Autorun"]["ID"]);
  const nlohmann::json& item = events[0]["To"]["Autorun"];
  EXPECT_EQ(item["Type"], "Crontab");
  EXPECT_EQ(item["CommandLine"], " /usr/bin/backup.sh --full");
  const nlohmann::json& crontab = item["Crontab"];
  EXPECT_EQ(crontab["UserName"], "user1");
  EXPECT_EQ(crontab["Minutes"], 0);
  EXPECT_EQ(crontab["Hour"], -1);
  EXPECT_EQ(crontab["DayOfWeek"], -1);
  EXPECT_EQ(crontab["File"]["Path"], "/usr/bin/backup.sh") << crontab.dump();
  EXPECT_EQ(crontab["File"]["Size"], 10);

  const nlohmann::json& missing = events[1]["To"]["Autorun"]["Crontab"];
  EXPECT_EQ(missing["Month"], 3);
  EXPECT_EQ(missing["File"].value("Path", ""), "") << missing.dump();

  const nlohmann::json& anacron = events[2]["To"]["Autorun"];
  EXPECT_EQ(anacron["Type"], "Anacron");
  EXPECT_EQ(anacron["Anacron"]["DelayDays"], 30);
  EXPECT_EQ(anacron["Anacron"]["DelayMinutes"], 15);
  EXPECT_EQ(anacron["Anacron"]["JobIdentifier"], "cron.monthly");
  EXPECT_EQ(anacron["Anacron"]["File"]["Path"], "/usr/bin/backup.sh");
}

// A changed crontab of an interactive account rescans, in either crontab directory; any path
// that begins with the anacron table rescans that; other paths change nothing.
TEST(CronjobMonitorTest, FileChangesRescanTheirList) {
  CronFixture fixture;
  fixture.interactive = {"user2", "user1"};
  auto monitor = fixture.start();
  fixture.takeEvents();

  struct Step {
    std::string file;  // written under the root before the notice
    std::string path;  // the changed path handed over
    std::vector<int> triggers;
  } steps[] = {
      {"var/spool/cron/crontabs/user2", "/var/spool/cron/crontabs/user2", {0}},
      {"var/spool/cron/user1", "/var/spool/cron/user1", {0}},
      {"var/spool/cron/crontabs/user1", "/var/spool/cron//user1", {0}},
      // Not an interactive account: only the next full scan sees it.
      {"var/spool/cron/crontabs/root", "/var/spool/cron/crontabs/root", {}},
      {"var/spool/cron/crontabs/user2x", "/var/spool/cron/crontabs/user2x", {}},
      {"etc/anacrontab", "/etc/anacrontab.bak", {0}},
      {"etc/anacrontab", "/etc/anacron", {}},
  };
  int serial = 0;
  for (const Step& step : steps) {
    const std::string id = "job" + std::to_string(serial++);
    const std::string line = step.file == "etc/anacrontab" ? "1 1 " + id + " run\n" : "* * * * * " + id + "\n";
    fixture.root.write(step.file, line);
    monitor->onFileChanged(step.path);
    std::vector<int> triggers = fixture.takeTriggers();
    // A rewritten table also drops what it held: count only the new jobs.
    std::vector<int> created;
    for (int trigger : triggers)
      if (trigger == 0) created.push_back(trigger);
    EXPECT_EQ(created, step.triggers) << step.path;
  }
}

// A user rewriting their crontab in a loop: the first change is named at once, the next ones add
// a line a second at most, the next one after a quiet second counting those held back; another
// account's change meanwhile has its own line.
TEST(CronjobMonitorTest, ChangesOfOnesOwnCrontabAreOneLineASecond) {
  using namespace std::chrono_literals;
  CronFixture fixture;
  CronjobMonitorOptions options = fixture.throttledOptions();
  // Accounts every machine has, so that each line is charged to its own uid.
  options.accounts.hasUser = [](const std::string&, bool) { return true; };
  options.accounts.interactiveUserNames = [] { return std::vector<std::string>{"root", "nobody"}; };
  CronjobMonitor monitor(options);
  constexpr int kWrites = 200;
  const UserLineInterval interval(1s);
  testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kWrites; ++i) monitor.onFileChanged("/var/spool/cron/crontabs/nobody");
  monitor.onFileChanged("/var/spool/cron/root");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::this_thread::sleep_for(1100ms);
  monitor.onFileChanged("/var/spool/cron/crontabs/nobody");
  const std::string log = testing::internal::GetCapturedStderr();

  const std::string line = "| INFO  | Crontab changed for user nobody";
  EXPECT_EQ(log.find(line + "\n"), log.find("| INFO  | ")) << log;
  EXPECT_NE(log.find("| INFO  | Crontab changed for user root\n"), std::string::npos) << log;
  size_t lines = 0, counted = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    ++lines;
    const std::string whole = log.substr(at, log.find('\n', at) - at);
    if (whole.size() > line.size()) counted += std::stoul(whole.substr(line.size() + 2));
  }
  EXPECT_LE(lines, static_cast<size_t>(seconds.count()) + 2) << log;
  EXPECT_GT(counted, 0u) << log;
  EXPECT_EQ(lines + counted, static_cast<size_t>(kWrites + 1)) << log;
}

// Within the minimum interval a notice does not rescan; the change waits for a later scan.
TEST(CronjobMonitorTest, ThrottledNoticeWaits) {
  CronFixture fixture;
  CronjobMonitorOptions options = fixture.throttledOptions();
  options.accounts.hasUser = [](const std::string& name, bool) { return name == "user1"; };
  options.accounts.interactiveUserNames = [] { return std::vector<std::string>{"user1"}; };
  CronjobMonitor monitor(options);
  fixture.root.write("var/spool/cron/user1", "* * * * * x\n");
  monitor.onFileChanged("/var/spool/cron/user1");
  std::vector<CrontabJob> jobs;
  ASSERT_TRUE(monitor.getCrontabJobs(&jobs, true));
  EXPECT_TRUE(jobs.empty());
  EXPECT_TRUE(fixture.takeEvents().empty());
}

// A table larger than the limit is read to the limit only, with an error line naming it.
TEST(CronjobMonitorTest, OversizedTableIsReadToTheLimit) {
  CronFixture fixture;
  std::string text = "1 * * * * first\n";
  text.resize(CronjobMonitor::kMaximumTableBytes, '#');
  text += "\n2 * * * * past the limit\n";
  fixture.root.write("var/spool/cron/user1", text);
  testing::internal::CaptureStderr();
  auto monitor = fixture.start();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("| ERROR | Only the first 1048576 bytes of /var/spool/cron//user1 are read"), std::string::npos)
      << log;
  EXPECT_EQ(describeAll(fixture.crontabJobs(*monitor)),
            std::vector<std::string>{"user1|1 -1 -1 -1 -1| first|/var/spool/cron//user1"});
}

// Without the users monitor's answers the password database is asked: root owns a crontab and
// is an interactive account wherever its shell is a real one; a name no account has owns none.
TEST(CronjobMonitorTest, PasswordDatabaseAnswersByDefault) {
  CronFixture fixture;
  fixture.root.write("var/spool/cron/crontabs/root", "* * * * * by-root\n");
  fixture.root.write("var/spool/cron/crontabs/no-such-account-x9", "* * * * * by-nobody\n");
  CronjobMonitorOptions options = fixture.calledOptions<CronjobMonitorOptions>();
  options.hashFiles = false;
  CronjobMonitor monitor(options);
  std::vector<CrontabJob> jobs;
  ASSERT_TRUE(monitor.getCrontabJobs(&jobs, false));
  EXPECT_EQ(describeAll(jobs), std::vector<std::string>{"root|-1 -1 -1 -1 -1| by-root|/var/spool/cron/crontabs/root"});

  std::string shell;
  if (FILE* pipe = popen(boundedCommand("getent passwd root | cut -d: -f7").c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) shell += buffer;
    pclose(pipe);
  }
  if (shell.find("nologin") != std::string::npos || shell.find("false") != std::string::npos)
    GTEST_SKIP() << "root is no interactive account here";
  fixture.takeEvents();
  fixture.root.write("var/spool/cron/crontabs/root", "* * * * * changed\n");
  testing::internal::CaptureStderr();
  monitor.onFileChanged("/var/spool/cron/crontabs/root");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("| INFO  | Crontab changed for user root"), std::string::npos) << log;
  EXPECT_EQ(fixture.takeTriggers(), (std::vector<int>{0, 15}));
}

// The anacron table may be a link the administrator made; a FIFO in its place is not waited on.
TEST(CronjobMonitorTest, AnacronTableThroughALinkAndNoWaitOnAFifo) {
  CronFixture fixture;
  fixture.root.write("etc/anacrontab.real", "1 5 daily run\n");
  std::filesystem::create_symlink("anacrontab.real", fixture.root / "etc/anacrontab");
  auto monitor = fixture.start();
  EXPECT_EQ(describeAll(fixture.anacronJobs(*monitor)), std::vector<std::string>{"1 5|daily| run|/etc/anacrontab"});

  std::filesystem::remove(fixture.root / "etc/anacrontab");
  ASSERT_EQ(mkfifo((fixture.root / "etc/anacrontab").c_str(), 0600), 0);
  EXPECT_TRUE(fixture.anacronJobs(*monitor).empty());
}
