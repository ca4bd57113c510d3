/*
 * Runs the handlers of packets 5002, 5037, 501 and 5013 on the client end of a TLS pair while the
 * test plays the server. The fixture writes bundles and patches into a temporary directory, points
 * dataDirectory at it and sends a file's bytes as the packet body. Outcomes are judged by the
 * handler's result, its captured log, the files left in the directory and a count of reloads. The
 * update hooks are global state shared with the handlers, so SetUp fills them before a handler
 * runs and TearDown clears them.
 */
#include "management/UpdateHandlers.h"

#include "common/ProgramTools.h"
#include "common/TempDir.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "management/ServerConnection.h"
#include "management/support/ManagementTestSupport.h"
#include "transfer/ExactTransfer.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"
#include "signatures/support/BundleTestSupport.h"
#include "signatures/BundleKeys.h"
#include "signatures/BundlePatch.h"
#include "signatures/SignatureBundle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class UpdateHandlersTest : public ManagementDatabaseSuite {
 protected:
  void SetUp() override {
    // The trailing slash matters: the tests expect paths such as the directory followed directly
    // by "vexo_003.dat".
    dataDirectory = fromUtf8(data_.path() + "/");
    reloads = 0;
    UpdateHooks& hooks = updateHooks();
    // Starts from fresh hooks, so a rename or startProgram set by an earlier test can't leak into
    // this one.
    hooks = UpdateHooks{};
    hooks.pauseMilliseconds = 0;
    // Captures the fixture itself, so the hook must not outlive the test object; TearDown drops
    // it.
    hooks.reload = [this] { ++reloads; };
    // Bundles the handler opens must be checked against the test master key, the same one
    // writeBundle sets, or the test-signed files would not validate.
    hooks.prepareBundle = [](SignatureBundle& bundle) { bundle.setMasterKeyPath(testKeys().masterDer); };
  }
  void TearDown() override { updateHooks() = UpdateHooks{}; }

  // A bundle signed with the test keys, with one entry that names its fts.
  std::string writeBundle(const std::string& name, std::uint32_t fts, std::uint32_t fv1 = 7) {
    const std::string path = data_.file(name);
    SignatureBundle bundle;
    bundle.setMasterKeyPath(testKeys().masterDer);
    const EvpKey signingKey = loadPrivateKeyPem(testKeys().signingPem);
    EXPECT_TRUE(bundle.setSigningKey(signingKey.get(), testKeys().record.data(), testKeys().record.size()));
    // fts goes into the header, where ftsOf reads it back without opening the whole bundle.
    EXPECT_TRUE(bundle.create(fromUtf8(path), fts, fv1, 9));
    // The content depends on fts, so bundles 4 and 5 differ in their entry as well as in their
    // header, which gives a patch something to change.
    const std::string content = "signatures of " + std::to_string(fts);
    EXPECT_TRUE(bundle.addBuffer(content.data(), content.size(), "main.sig"));
    // Callers read the file back by its path, so the bundle has to be closed before the path is
    // returned.
    EXPECT_TRUE(bundle.close());
    return path;
  }

  // A bundle signed by a key certified for `goal` (none: unsigned) holding the entries.
  std::string writeProgramBundle(const std::string& name, const char* goal,
                                 const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string path = data_.file(name);
    SignatureBundle bundle;
    const EvpKey signingKey = loadPrivateKeyPem(testKeys().signingPem);
    // With a null goal no signing key is set, and the bundle is written unsigned.
    if (goal != nullptr) {
      // The signing key is the same for every goal; what differs is the record certifying it, so a
      // refusal can be traced to the goal and not to an unknown key.
      const std::vector<uint8_t> record = makeKeyRecord(goal);
      bundle.setKeyGoal(goal);
      EXPECT_TRUE(bundle.setSigningKey(signingKey.get(), record.data(), record.size()));
    }
    EXPECT_TRUE(bundle.create(fromUtf8(path), 1, 1, 1));
    for (const auto& [entry, content] : entries) EXPECT_TRUE(bundle.addBuffer(content.data(), content.size(), entry));
    EXPECT_TRUE(bundle.close());
    return path;
  }

  // A patch from a bundle of fts `from` to the bundle at `to`; empty when it cannot be made.
  std::string writePatch(std::uint32_t from, const std::string& to) {
    // The base is a separate "old.bin", not the installed file. The patch fits an installed bundle
    // that writeBundle made with the same fts, because the entry content follows from fts.
    const std::string base = writeBundle("old.bin", from);
    const std::string patch = data_.file("patch.bin");
    SignatureBundle oldBundle, newBundle;
    oldBundle.setMasterKeyPath(testKeys().masterDer);
    newBundle.setMasterKeyPath(testKeys().masterDer);
    // The && chain stops at the first failure, so no patch is built unless both bundles open.
    // Callers assert that the returned path is not empty.
    const bool made = oldBundle.open(fromUtf8(base)) && newBundle.open(fromUtf8(to)) &&
                      buildPatchBundle(oldBundle, 1, newBundle, fromUtf8(patch), fromUtf8(data_.path() + "/"));
    return made ? patch : std::string();
  }

  std::string installedPath() const { return data_.file("vexo_003.dat"); }

  // Returns 0 when the header can't be read, so a missing bundle looks like fts 0; the tests use
  // fts values above 0 to keep the two apart.
  static std::uint32_t ftsOf(const std::string& path) {
    std::uint32_t fts = 0, fv1 = 0, fv2 = 0;
    return SignatureBundle::peekHeader(fromUtf8(path), &fts, &fv1, &fv2) ? fts : 0;
  }

  // Runs the handler of `type` on `body`; its log, its result in *result.
  std::string run(std::int16_t type, const std::string& body, int* result, std::int32_t length = -1) {
    // A negative length means the header names the body's own size. Packet 501 passes 0 instead,
    // since its file size travels in the descriptor.
    TlsPair tls(certificates());
    const ManagementPacketHeader header =
        makePacketHeader(type, length >= 0 ? length : static_cast<std::int32_t>(body.size()));
    // Only one stderr capture can be active at a time, so it must be ended below before the next
    // run starts one.
    testing::internal::CaptureStderr();
    const std::string sent = tls.exchange(
        body, [&](SSL* client) { return findPacketHandler(type)(client, header); }, result);
    // A non-fatal check, so the capture is still ended when it fails.
    EXPECT_EQ(sent, "") << "update packets have no reply";
    return testing::internal::GetCapturedStderr();
  }

  std::string runWithBundleFile(std::int16_t type, const std::string& file, int* result) {
    return run(type, readWholeFile(file), result);
  }

  bool leftOver(const char* name) const { return std::filesystem::exists(data_.file(name)); }

  TempDir data_;
  int reloads = 0;
};

// The received fts is compared with the installed one as an unsigned number; only a newer
// bundle replaces the installed one, and the received file never stays.
TEST_F(UpdateHandlersTest, FullUpdatesInstallOnlyNewerBundles) {
  // The last row tells unsigned from signed comparison: read as a signed 32-bit number, 2147483648
  // becomes -2147483648 and would look older than 2147483647. A null line means no message is
  // checked.
  const struct {
    std::uint32_t installed;
    std::uint32_t received;
    const char* line;
    bool installs;
  } cases[] = {
      {4, 5, nullptr, true},
      {5, 5, "| INFO  | Same file received\n", false},
      {6, 5, "| INFO  | Received file is old\n", false},
      {2147483647u, 2147483648u, nullptr, true},
  };
  for (const auto& row : cases) {
    // Overwrites whatever the previous row installed, so the rows do not depend on each other.
    writeBundle("vexo_003.dat", row.installed);
    const std::string received = writeBundle("incoming.bin", row.received);
    reloads = 0;
    // Starting at -1 keeps a result that was never written from passing as 0.
    int result = -1;
    const std::string log = runWithBundleFile(5002, received, &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(contains(log, "| INFO  | Full update from " + data_.file("vexo_101.dat") + "\n")) << log;
    if (row.line != nullptr) {
      EXPECT_TRUE(contains(log, row.line)) << log;
    }
    // A refused bundle must leave the installed fts as it was: with 6 installed and 5 received,
    // the file still reads 6.
    EXPECT_EQ(ftsOf(installedPath()), row.installs ? row.received : row.installed) << row.received;
    EXPECT_EQ(reloads, row.installs ? 1 : 0) << row.received;
    EXPECT_FALSE(leftOver("vexo_101.dat")) << row.received;
  }
}

// The temporary directory is new for each test, so no vexo_003.dat exists until the handler
// installs one.
TEST_F(UpdateHandlersTest, WithNoInstalledBundleTheReceivedOneIsInstalled) {
  // The report database is shared by the whole suite and may already hold reports, so the test
  // compares with the last id before the update and not with a fixed number.
  const std::int32_t reportsBefore = ReportDatabase::instance()->lastReportId();
  int result = -1;
  const std::string log = runWithBundleFile(5002, writeBundle("incoming.bin", 3), &result);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(contains(log, "| INFO  | Could not get info from current bundle, replacing with new bundle!\n")) << log;
  EXPECT_EQ(ftsOf(installedPath()), 3u);
  EXPECT_EQ(reloads, 1);
  EXPECT_GT(ReportDatabase::instance()->lastReportId(), reportsBefore) << "the update is reported";
}

TEST_F(UpdateHandlersTest, ABundleThatFailsValidationChangesNothing) {
  writeBundle("vexo_003.dat", 4);
  // Keeps the whole file, since an equal fts alone would not show that the bytes are untouched.
  const std::string before = readWholeFile(installedPath());
  std::string bad = readWholeFile(writeBundle("incoming.bin", 5));
  // XOR with a non-zero value always changes the byte, while the size stays the same, so the
  // packet is received in full and the failure comes from opening the bundle.
  bad[bad.size() / 2] ^= 0x55;
  int result = -1;
  const std::string log = run(5002, bad, &result);
  // A bad bundle is logged but gives 0, unlike a refused length, which gives 1 and ends the
  // connection.
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(contains(log, "| ERROR | Open bundle failed!\n")) << log;
  EXPECT_EQ(readWholeFile(installedPath()), before);
  EXPECT_EQ(reloads, 0);
  EXPECT_FALSE(leftOver("vexo_101.dat"));
}

// The install is one rename over the installed bundle: when it fails, the old bundle stays in
// service and nothing is reloaded.
TEST_F(UpdateHandlersTest, AFailedInstallLeavesTheOldBundleInService) {
  writeBundle("vexo_003.dat", 4);
  const std::string newer = writeBundle("new.bin", 5);
  const std::string patch = writePatch(4, newer);
  ASSERT_FALSE(patch.empty());
  // Makes the final rename fail without touching the file system, so everything before it runs as
  // usual.
  updateHooks().rename = [](const char*, const char*) { return -1; };
  // The patch can follow the full update because the failed install leaves fts 4 in place, which
  // is the base the patch needs.
  for (const std::int16_t type : {std::int16_t{5002}, std::int16_t{5037}}) {
    int result = -1;
    const std::string log = runWithBundleFile(type, type == 5002 ? newer : patch, &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(contains(log, "| ERROR | Could not install " + installedPath() + "\n")) << log;
    EXPECT_EQ(ftsOf(installedPath()), 4u) << type;
    EXPECT_EQ(reloads, 0) << type;
    // A patch update has a second work file beside the received one, and it must go even when the
    // install fails.
    EXPECT_FALSE(leftOver("vexo_103_2.dat")) << type;
  }
}

TEST_F(UpdateHandlersTest, PatchesTurnTheInstalledBundleIntoTheNextOne) {
  // The installed bundle has the same fts, 4, as the base the patch is made from.
  writeBundle("vexo_003.dat", 4);
  const std::string newer = writeBundle("new.bin", 5);
  const std::string patch = writePatch(4, newer);
  ASSERT_FALSE(patch.empty());
  int result = -1;
  std::string log = runWithBundleFile(5037, patch, &result);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(contains(log, "| INFO  | Patch update from " + data_.file("vexo_103.dat") + "\n")) << log;
  EXPECT_EQ(ftsOf(installedPath()), 5u);
  EXPECT_EQ(reloads, 1);
  EXPECT_FALSE(leftOver("vexo_103.dat"));
  EXPECT_FALSE(leftOver("vexo_103_2.dat"));

  // The same patch no longer fits what is installed now.
  const std::string before = readWholeFile(installedPath());
  // The installed bundle is now at 5 while the patch starts from 4, so it must fail and the reload
  // count must stay at 1.
  log = runWithBundleFile(5037, patch, &result);
  EXPECT_TRUE(contains(log, "| ERROR | Patch failed\n")) << log;
  EXPECT_EQ(readWholeFile(installedPath()), before);
  EXPECT_EQ(reloads, 1);
  EXPECT_FALSE(leftOver("vexo_103_2.dat"));
}

// 501 keeps the descriptor's signature text and then goes the way of 5002 or 5037 through
// "vexo_103.dat"; a kind it does not know ends the connection before the file is read.
TEST_F(UpdateHandlersTest, DescriptorUpdatesPickTheirPathByKind) {
  writeBundle("vexo_003.dat", 4);
  const std::string bundle = readWholeFile(writeBundle("incoming.bin", 6));
  SignatureUpdateDescriptor descriptor;
  // Zeroes the fields and padding not set below, so the bytes sent are fully determined.
  std::memset(&descriptor, 0, sizeof descriptor);
  descriptor.kind = 1;
  descriptor.size = static_cast<std::uint32_t>(bundle.size());
  std::memset(descriptor.signature, 'S', sizeof descriptor.signature);  // fills the field: no zero
  const std::string head(reinterpret_cast<const char*>(&descriptor), sizeof descriptor);
  int result = -1;
  // The header names length 0; the handler learns the file size from descriptor.size, so
  // descriptor and bundle go out back to back.
  const std::string log = run(501, head + bundle, &result, 0);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(contains(log, "| INFO  | Full update from " + data_.file("vexo_103.dat") + "\n")) << log;
  EXPECT_EQ(ftsOf(installedPath()), 6u);
  // Exactly 100 characters are expected: with no zero in the field, the text has to stop at the
  // field's end and not run on into what follows it.
  EXPECT_EQ(SettingsDatabase::instance()->getString("private.managedSignature", ""), std::string(100, 'S'));
  EXPECT_FALSE(leftOver("vexo_103.dat"));

  descriptor.kind = 3;
  // Uses the TLS pair directly rather than run(), because the client end has to be read again
  // after the handler returns.
  TlsPair tls(certificates());
  ASSERT_TRUE(tls.serverSends(std::string(reinterpret_cast<const char*>(&descriptor), sizeof descriptor) + "next"));
  // 1 tells the caller to end the connection, where 0 lets it go on.
  EXPECT_EQ(findPacketHandler(501)(tls.client, makePacketHeader(501, 0)), 1);
  char rest[4];
  EXPECT_EQ(sslReceiveExactly(tls.client, rest, 4, 5), 4);
  EXPECT_EQ(std::string(rest, 4), "next") << "the file after an unknown kind stays unread";
}

// Lengths the reader refuses end the connection with nothing read or written.
TEST_F(UpdateHandlersTest, RefusedLengthsEndTheConnectionUnread) {
  SignatureUpdateDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  descriptor.kind = 2;
  // Read as a signed 32-bit length this is -2147483648. The descriptor's kind is a known one, so
  // the size alone causes the refusal.
  descriptor.size = 0x80000000u;
  for (const std::int16_t type : {std::int16_t{5002}, std::int16_t{5037}, std::int16_t{501}}) {
    TlsPair tls(certificates());
    // 5002 and 5037 carry the bad length, -1, in the packet header and need no body; 501 has 0
    // there and carries it in the descriptor.
    const std::string body =
        type == 501 ? std::string(reinterpret_cast<const char*>(&descriptor), sizeof descriptor) : std::string();
    ASSERT_TRUE(tls.serverSends(body + "next"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(findPacketHandler(type)(tls.client, makePacketHeader(type, type == 501 ? 0 : -1)), 1) << type;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "| ERROR | Refused a packet body of ")) << log;
    char rest[4];
    // Getting "next" intact shows the handler took nothing beyond the descriptor, or nothing at
    // all for the other two types.
    EXPECT_EQ(sslReceiveExactly(tls.client, rest, 4, 5), 4) << type;
    EXPECT_FALSE(leftOver("vexo_101.dat"));
    EXPECT_FALSE(leftOver("vexo_103.dat"));
  }
}

// Only a bundle signed for a program update, holding the program alone, is run: from a 0700
// file renamed into place, through its descriptor.
TEST_F(UpdateHandlersTest, ProgramUpdatesRunOnlyWhenSignedForThatGoal) {
  const std::string started = data_.file("started.txt");
  // A descriptor of the daemon's that is not close-on-exec (the guard's group is held on the
  // way to exec all the same): the program must not get it.
  const int null = open("/dev/null", O_RDONLY);
  // F_DUPFD picks the lowest free descriptor from 200 up and leaves close-on-exec off. The high
  // number is unlikely to be reused by a file opened later, so finding it open in the hook means
  // it was inherited.
  const int daemons = fcntl(null, F_DUPFD, 200);
  close(null);
  ASSERT_GE(daemons, 200);
  // The hook runs in the started child process, so it reports through a file; a variable changed
  // here would not reach the test.
  updateHooks().startProgram = [started, daemons](int fd, const std::string& path) {
    struct stat status {};
    fstat(fd, &status);
    char head[64] = {};
    // pread takes the offset itself, so the result does not depend on where the descriptor stands.
    // One byte less than the buffer keeps a closing zero.
    const ssize_t got = pread(fd, head, sizeof head - 1, 0);
    const bool held = fcntl(daemons, F_GETFD) != -1;
    // The temporary stream is flushed and closed at the end of this statement, before the rename.
    // The waiting test therefore sees either no file or the whole text. In octal, mode 0700 prints
    // as "700".
    std::ofstream(started + ".part") << (held ? "held the daemon's descriptor " : "") << std::oct
                                     << (status.st_mode & 07777) << " " << path << " "
                                     << std::string(head, got > 0 ? static_cast<std::size_t>(got) : 0);
    std::rename((started + ".part").c_str(), started.c_str());
  };
  const std::string program = "#!/bin/sh\nexit 0\n";
  const std::string target = data_.file("VLUP.exe");
  struct Case {
    const char* label;
    std::string body;
  };
  // These run before the accepted bundle because they check that the target does not exist, and a
  // successful update leaves it in place.
  const std::vector<Case> refused = {
      {"unsigned", readWholeFile(writeProgramBundle("a.bin", nullptr, {{"VLUP", program}}))},
      {"signed for signatures", readWholeFile(writeProgramBundle("b.bin", "AVSG", {{"VLUP", program}}))},
      {"two entries", readWholeFile(writeProgramBundle("c.bin", kProgramUpdateGoal, {{"VLUP", program}, {"x", "y"}}))},
      {"empty", ""},
      {"plain program", program},
  };
  for (const Case& row : refused) {
    int result = -1;
    const std::string log = run(5013, row.body, &result);
    EXPECT_EQ(result, 0) << row.label;
    EXPECT_TRUE(contains(log, "| ERROR | Program update refused: ")) << row.label << log;
    EXPECT_FALSE(contains(log, "Going to execute")) << row.label;
    EXPECT_FALSE(std::filesystem::exists(target)) << row.label;
  }

  int result = -1;
  const std::string log =
      run(5013, readWholeFile(writeProgramBundle("d.bin", kProgramUpdateGoal, {{"VLUP", program}})), &result);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(contains(log, "| INFO  | Going to execute " + target + "\n")) << log;
  // Polls for at most 500 times 20 ms, about 10 seconds, since the child runs on its own after the
  // handler returns.
  for (int wait = 0; wait < 500 && readWholeFile(started).empty(); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The text begins with the mode, so an inherited descriptor would show up as a mismatch, as
  // would a different path or content.
  EXPECT_EQ(readWholeFile(started), "700 " + target + " #!/bin/sh\nexit 0\n");
  close(daemons);
  struct stat status {};
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(readWholeFile(target), program);
  // Reaps children that have already exited, so they don't stay behind as zombies; WNOHANG keeps
  // the loop from blocking on one still running.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  // Nothing but the program is left of the transfers.
  for (const auto& entry : std::filesystem::directory_iterator(data_.path()))
    EXPECT_EQ(entry.path().string().find("VLUP.exe."), std::string::npos) << entry.path();
}

}  // namespace
