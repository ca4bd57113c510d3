// A start that dies at any of its write steps must leave a store that the next start opens and
// completes: the process is ended right after each step in turn (creation, upgrade, conversion,
// version rows, defaults, and a later change of a value).
#include "settings/support/SettingsFixture.h"

#include "settings/ConfigDefaults.h"
#include "settings/ServiceHooks.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using settings_test::RawDatabase;
using settings_test::SettingsFixture;

namespace {

int g_stopAt = 0;
int g_steps = 0;
int g_reportFd = -1;

void stepTaken(const char*) {
  ++g_steps;
  if (g_steps == g_stopAt) _exit(0);
}

void firstStartAndOneChange(const std::string& path) {
  SqliteEasy::initialize(false);
  SettingsDatabase store;
  store.open(path);
  writeConfigDefaults(store);
  store.setInt("Scan.ScanCompressedDepth", 9, true);
}

// Runs the start in a child process that dies after step stopAt (0: never). Returns the number
// of steps the child took.
int runChild(const std::string& path, int stopAt) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDERR_FILENO);
    g_stopAt = stopAt;
    g_steps = 0;
    g_reportFd = fds[1];
    SettingsDatabase::writeStepHook = stepTaken;
    firstStartAndOneChange(path);
    ssize_t ignored = write(g_reportFd, &g_steps, sizeof g_steps);
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  int steps = -1;
  if (read(fds[0], &steps, sizeof steps) != sizeof steps) steps = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return steps;
}

// Keeps the log lines of the verifying starts out of the test output.
struct QuietStderr {
  QuietStderr() { testing::internal::CaptureStderr(); }
  ~QuietStderr() { testing::internal::GetCapturedStderr(); }
};

}  // namespace

class SettingsCrashTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    accessGuardChosen = true;
  }
  void TearDown() override { accessGuardChosen = false; }
};

TEST_F(SettingsCrashTest, StoreOpensAfterDeathAtEveryStep) {
  const int steps = runChild(path_, 0);
  ASSERT_GT(steps, 20);
  RecordProperty("steps", steps);

  for (int stopAt = 1; stopAt <= steps; ++stopAt) {
    settings_test::TempDirectory dir;
    const std::string path = dir.file("vexo_001.dat");
    EXPECT_EQ(runChild(path, stopAt), -1) << "the child should have died at step " << stopAt;

    QuietStderr quiet;
    {
      SettingsDatabase store;
      store.open(path);
      ASSERT_TRUE(store.isOpen()) << "after death at step " << stopAt;
      writeConfigDefaults(store);
      int32_t depth = store.getInt("Scan.ScanCompressedDepth", 0);
      EXPECT_TRUE(depth == 3 || depth == 9) << depth << " after death at step " << stopAt;
    }
    // The next start finds a complete, scrambled store at version 2.
    SettingsDatabase again;
    again.open(path);
    ASSERT_TRUE(again.isOpen()) << "second start after death at step " << stopAt;
    again.getText("", L"");
    for (const ConfigDefault& row : configDefaults()) {
      EXPECT_TRUE(again.hasKey(row.key)) << row.key << ", death at step " << stopAt;
      if (row.hasParent) {
        EXPECT_TRUE(again.hasKey(std::string(row.key) + "__Parent")) << row.key << ", death at step " << stopAt;
      }
    }
    again.close();
    EXPECT_TRUE(SqliteEasy::isScrambledDatabase(path)) << "death at step " << stopAt;
    RawDatabase db(path, "crypto");
    EXPECT_EQ(db.rows("SELECT id, version FROM db_version"), std::vector<std::string>{"2|2"})
        << "death at step " << stopAt;
    EXPECT_EQ(db.value("SELECT count(*) FROM configs2"), "397") << "death at step " << stopAt;
    EXPECT_EQ(db.value("SELECT count(*) FROM pragma_integrity_check"), "1");
  }
}
