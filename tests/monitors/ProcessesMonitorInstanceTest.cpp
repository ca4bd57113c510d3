// The process-wide monitor, as the rest of the daemon reaches it. Kept in a program of its
// own: the instance lives until the program ends.
#include "monitors/ProcessesMonitor.h"

#include "foundation/ServiceValues.h"
#include "foundation/support/ScratchDirectory.h"
#include "foundation/TextEncoding.h"

#include <gtest/gtest.h>

#include <unistd.h>

TEST(RootProcess, FromTheProcessStatus) {
  ScratchDirectory data;
  dataDirectory = fromUtf8(data.path() + "/");
  ScratchDirectory root;
  root.write("proc/100/status", "Name:\tinit\nPPid:\t0\nUid:\t0\t0\t0\t0\n");
  root.write("proc/1/status", "Name:\tinit\nPPid:\t0\nUid:\t0\t0\t0\t0\n");
  root.write("proc/200/status", "Name:\tuser\nPPid:\t1\nUid:\t1000\t1000\t1000\t1000\n");
  root.write("proc/300/status", "Name:\tbroken\n");
  {
    SystemFixtureScope scope(root.path());
    EXPECT_TRUE(isRootProcess(100));
    EXPECT_FALSE(isRootProcess(200));
    EXPECT_FALSE(isRootProcess(300));
    EXPECT_FALSE(isRootProcess(400));
    EXPECT_FALSE(isRootProcess(-1));

    ProcessRecord record;
    record.uid = 42;
    EXPECT_FALSE(ProcessesMonitor::instance().getProcess(400, &record));
    EXPECT_EQ(record.uid, 42) << "a process that does not exist leaves the output as it was";
    EXPECT_TRUE(ProcessesMonitor::instance().getProcess(200, &record));
    EXPECT_EQ(record.ppid, 1);
    EXPECT_EQ(record.uid, 1000);
    EXPECT_FALSE(ProcessesMonitor::instance().getProcess(-1, &record));
    EXPECT_FALSE(ProcessesMonitor::instance().getProcess(200, nullptr));

    std::wstring exe, commandLine, parentExe, parentCommandLine;
    std::string guid, parentGuid;
    EXPECT_TRUE(getProcessDetails(200, &guid, &exe, &commandLine, &parentExe, &parentCommandLine, &parentGuid));
    EXPECT_EQ(exe, L"-");
    EXPECT_FALSE(guid.empty());
    EXPECT_FALSE(parentGuid.empty());
    EXPECT_NE(guid, parentGuid);
    EXPECT_FALSE(getProcessDetails(400, &guid, &exe, &commandLine, &parentExe, &parentCommandLine, &parentGuid));
  }
  // Listed from the fixture, the pid is answered from the list; an unlisted one is read.
  ProcessRecord self;
  EXPECT_TRUE(ProcessesMonitor::instance().getProcess(getpid(), &self));
  EXPECT_EQ(isRootProcess(getpid()), getuid() == 0);
}
