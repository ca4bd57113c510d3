#include "management/RemoteCommands.h"

#include "common/ProgramTools.h"
#include "common/SilentMountChecks.h"
#include "common/TempDir.h"
#include "management/support/ManagementTestSupport.h"
#include "transfer/ExactTransfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

PutFileDescriptor descriptorOf(const std::u16string& path, std::uint32_t length) {
  PutFileDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  descriptor.contentLength = length;
  const std::size_t units = std::min(path.size(), sizeof descriptor.path / 2);
  std::memcpy(reinterpret_cast<char*>(&descriptor) + offsetof(PutFileDescriptor, path), path.data(), units * 2);
  return descriptor;
}

std::u16string utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The target path: UTF-16 up to its first zero unit or the field's end, as UTF-8 cut after the
// last whole character within 511 bytes.
TEST(PutFileTargetTest, PathsAreUtf8CutAfterTheLastWholeCharacter) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string expected;
  } cases[] = {
      {"ascii", u"/tmp/a.txt", "/tmp/a.txt"},
      {"two, three and four bytes", u"/t/\u00e9\u4e2d\U0001F600", "/t/\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"ends at the first zero unit", std::u16string(u"/a\0/b", 5), "/a"},
      {"the whole field without a zero unit", std::u16string(256, u'a'), std::string(256, 'a')},
      {"two-byte characters cut at 510 bytes", std::u16string(256, u'\u00e9'),
       [] {
         std::string text;
         for (int n = 0; n < 255; ++n) text += "\xc3\xa9";
         return text;
       }()},
      {"three-byte characters cut at 510 bytes", std::u16string(256, u'\u4e2d'),
       [] {
         std::string text;
         for (int n = 0; n < 170; ++n) text += "\xe4\xb8\xad";
         return text;
       }()},
      {"a lone surrogate ends the text", std::u16string(u"/a") + char16_t(0xD800) + u"b", "/a"},
      {"empty", u"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(putFileTarget(descriptorOf(c.units, 0)), c.expected);
  }
}

class PutFileTest : public CertificateSuite {
 protected:
  // Sends the descriptor and `sent` bytes of content (the descriptor names `named`), then a
  // marker the handler must leave unread; the reply, the result in *result.
  std::string put(const std::string& target, std::uint32_t named, const std::string& content, bool cut, int* result,
                  std::string* after = nullptr) {
    const std::string marker = "NEXT";
    const std::string body = bytesOf(descriptorOf(utf16(target), named)) + content + (cut ? "" : marker);
    return exchangePacket(certificates(), 5020, 0, body, result, cut, [&](SSL* client) {
      if (after == nullptr) return;
      after->resize(marker.size());
      if (sslReceiveExactly(client, after->data(), 4, 5) != 4) after->clear();
    });
  }

  TempDir dir_;
};

// A whole transfer replaces the target, which keeps its mode; a new target is made; a target
// that cannot be made (a missing folder, a folder in its place) has its content read off the
// stream and is answered 1.
TEST_F(PutFileTest, WholeTransfersReplaceTheTarget) {
  const std::string content(70000, 'n');  // more than one piece
  const std::string old = dir_.write("old.sh", "old");
  ::chmod(old.c_str(), 0750);
  const std::string fresh = dir_.file("fresh.txt");
  std::filesystem::create_directories(dir_.file("folder"));
  struct Case {
    std::string target;
    std::int32_t reply;
    bool written;
    mode_t mode;
  } cases[] = {
      {old, 0, true, 0750},
      {fresh, 0, true, 0644},
      {dir_.file("missing/x.txt"), 1, false, 0},
      {dir_.file("folder"), 1, false, 0},
      {"", 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    int result = -1;
    std::string after;
    EXPECT_EQ(put(c.target, static_cast<std::uint32_t>(content.size()), content, false, &result, &after),
              packetHeaderBytes(5021, 0) + bytesOf<std::int32_t>(c.reply));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(after, "NEXT");
    if (c.written) {
      EXPECT_EQ(readWholeFile(c.target), content);
      struct stat status;
      ASSERT_EQ(::stat(c.target.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, c.mode);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
  EXPECT_EQ(entriesOf(dir_.path()), (std::vector<std::string>{"folder", "fresh.txt", "old.sh"}));

  // An empty content empties the file.
  int result = -1;
  EXPECT_EQ(put(fresh, 0, "", false, &result), packetHeaderBytes(5021, 0) + bytesOf<std::int32_t>(0));
  EXPECT_EQ(readWholeFile(fresh), "");
}

// A transfer cut short ends the connection unanswered and leaves the old file as it was, with
// nothing else left in its folder; a link keeps pointing at the file it named, now replaced.
TEST_F(PutFileTest, ACutTransferLeavesTheOldFile) {
  const std::string old = dir_.write("keep.txt", "the old content");
  int result = -1;
  EXPECT_EQ(put(old, 100000, std::string(70000, 'x'), true, &result), "");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(readWholeFile(old), "the old content");
  EXPECT_EQ(entriesOf(dir_.path()), (std::vector<std::string>{"keep.txt"}));

  // A descriptor cut short reads no content.
  EXPECT_EQ(exchangePacket(certificates(), 5020, 0, std::string(1000, '\0'), &result, true), "");
  EXPECT_EQ(result, 1);

  const std::string link = dir_.file("link.txt");
  std::filesystem::create_symlink(old, link);
  EXPECT_EQ(put(link, 3, "new", false, &result), packetHeaderBytes(5021, 0) + bytesOf<std::int32_t>(0));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(readWholeFile(old), "new");
}

// A relative target is taken from the daemon's working folder.
TEST_F(PutFileTest, ARelativeTargetIsTakenFromTheWorkingFolder) {
  const std::string before = std::filesystem::current_path();
  std::filesystem::create_directories(dir_.file("sub"));
  std::filesystem::current_path(dir_.path());
  int result = -1;
  const std::string reply = put("sub/relative.txt", 3, "new", false, &result);
  std::filesystem::current_path(before);
  EXPECT_EQ(reply, packetHeaderBytes(5021, 0) + bytesOf<std::int32_t>(0));
  EXPECT_EQ(readWholeFile(dir_.file("sub/relative.txt")), "new");
}

// A target on a FUSE file system a user serves, or one whose way leads onto one, is never asked
// anything (its server could hold the management thread for good): its content is read off the
// stream, the answer is 1, and one line says why.
TEST_F(PutFileTest, TargetsOnAUsersMountAreRefusedWithoutAskingIt) {
  if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string folder = dir_.file("mnt"), covered = dir_.write("covered.txt", "old");
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(folder, dir_.file("onto-mount"));
  std::filesystem::create_symlink(folder + "/y.txt", dir_.file("to-file-on-mount"));
  std::vector<std::pair<std::string, SilentMountCheck>> checks;
  for (const std::string& target : {folder + "/x.txt", folder + "/deeper/x.txt", covered, dir_.file("onto-mount/z.txt"),
                                    dir_.file("to-file-on-mount")})
    checks.emplace_back(target, [this, target]() -> std::string {
      const KeptStderr kept;
      int result = -1;
      std::string after;
      const std::string reply = put(target, 5, "bytes", false, &result, &after);
      std::string failure;
      if (reply != packetHeaderBytes(5021, 0) + bytesOf<std::int32_t>(1) || result != 0 || after != "NEXT")
        failure += " not answered 1 with the content read off";
      if (occurrencesOf(kept.text(),
                        "Not acting on " + target + ": it is on a FUSE file system that a user serves\n") != 1)
        failure += " log: " + kept.text();
      return failure;
    });
  for (const std::string& failure : runBesideSilentMounts({{folder}, {covered, 65534, true}}, checks))
    ADD_FAILURE() << failure;
}

}  // namespace
