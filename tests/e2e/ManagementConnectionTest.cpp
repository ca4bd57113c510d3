// The real daemon, configured for a management server, connects to the scripted fake server
// and the client's status shows the connection.
#include "e2e/support/E2eSupport.h"

#include "common/TempDir.h"
#include "management/support/ManagementTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <sys/stat.h>

using namespace e2e;

namespace {

class ManagementConnectionTest : public EmptyDataDirectoryTest {
protected:
    static void SetUpTestSuite()
    {
        FakeManagementServer::script();  // before /tmp, which may hold the sources, is hidden
        EmptyDataDirectoryTest::SetUpTestSuite();
    }
    void SetUp() override
    {
        EmptyDataDirectoryTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(makeTestCertificates(certificates_.path()), "");
    }
    void writeConfig(int port)
    {
        const char* path = "/etc/vexo/management.json";
        std::ofstream(path) << "{\"host\":\"127.0.0.1\",\"port\":" << port << ",\"caCertificate\":\""
                            << certificates_.file("ca.pem") << "\"}";
        chmod(path, 0600);
    }
    TempDir certificates_;
};

TEST_F(ManagementConnectionTest, StatusShowsTheConnectionToTheConfiguredServer)
{
    TempDir serverDirectory;
    FakeManagementServer server(serverDirectory.path(), certificates_.file("server.pem"),
                                certificates_.file("server.key"), "[[]]");
    writeConfig(server.port());
    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    ASSERT_TRUE(server.waitForEvent("ready 1", 20)) << daemon.log();
    ASSERT_TRUE(daemon.waitForLog("| INFO  | Managed thread started\n")) << daemon.log();

    RunResult status;
    for (int i = 0; i < 50; ++i) {
        status = runClient({"status"});
        if (status.out.find("Connected to QMS: Yes\n") != std::string::npos)
            break;
        usleep(100000);
    }
    EXPECT_EQ(status.exitStatus, 0) << status.err;
    EXPECT_TRUE(std::regex_search(status.out, std::regex("Connected to QMS: Yes\nQMS Address: 127\\.0\\.0\\.1\n")))
        << status.out << daemon.log();
}

// Without the configuration file the daemon runs unmanaged and never connects.
TEST_F(ManagementConnectionTest, WithoutConfigurationNothingConnects)
{
    TempDir serverDirectory;
    FakeManagementServer server(serverDirectory.path(), certificates_.file("server.pem"),
                                certificates_.file("server.key"), "[[]]");
    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    ASSERT_TRUE(daemon.waitForLog("| INFO  | Managed thread started\n")) << daemon.log();
    const RunResult status = runClient({"status"});
    EXPECT_NE(status.out.find("Connected to QMS: No\n"), std::string::npos) << status.out;
    EXPECT_FALSE(server.waitForEvent("accepted", 1));
}

}  // namespace
