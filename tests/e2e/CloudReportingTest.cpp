// What a detection leaves for the cloud senders: the real daemon and client in a private mount
// namespace with a bundle signed by test keys.
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"

#include "cloud/VLFileCloud.h"
#include "foundation/SqliteEasy.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace e2e;

namespace {

namespace fs = std::filesystem;

const std::string kPatternText = "QVX-E2E-CLOUD-PATTERN-41d2";

// (Type, upper-case SHA-256) of every file-store row of the path, read through the store's own
// layer in a child process; one line each.
std::string fileRowsOf(const std::string& path)
{
    return outputOfChild([&] {
        freopen("/dev/null", "w", stderr);
        SqliteEasy::initialize(true);
        VLFileCloud store(L"/etc/vexo/vexo_008.dat");
        CloudFileRecord key;
        key.filePath = fromUtf8(path);
        std::vector<CloudFileRecord> rows;
        store.findFiles(10, key, rows, 2, ByPath);
        std::string lines;
        for (const CloudFileRecord& row : rows)
            lines += std::to_string(row.Type) + " " + toUpper(row.SHA256) + "\n";
        return lines;
    });
}

class CloudReportingTest : public EmptyDataDirectoryTest {};

TEST_F(CloudReportingTest, ManualScanDetectionLeavesOneDetectedFileRowWithItsDigest)
{
    const std::string signatures =
        "Test.Cloud.3:any,*," + toHexString(kPatternText.data(), static_cast<int>(kPatternText.size())) + "\n";
    ASSERT_EQ(writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004,
                                {{"test.sig", signatures}}),
              "");
    const std::string path = "/tmp/scan/cloud/found.txt";
    fs::create_directories("/tmp/scan/cloud");
    std::ofstream(path, std::ios::binary) << "before " << kPatternText << " after\n";
    const RunResult digest = run({"/usr/bin/sha256sum", path});
    ASSERT_EQ(digest.exitStatus, 0) << digest.err;
    const std::string sha256 = toUpper(digest.out.substr(0, 64));

    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const RunResult scan = runClient({"scan", "/tmp/scan/cloud"});
    ASSERT_NE(scan.out.find("found.txt : Malware Detected"), std::string::npos) << scan.out << daemon.log();

    // The reporter thread hands the event on and the idle-class thread stores it.
    std::string rows;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((rows = fileRowsOf(path)).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rows, "2 " + sha256 + "\n") << daemon.log();
}

}  // namespace
