#include "protection/InterceptorDeviceCalls.h"
#include "protection/InterceptorDeviceClient.h"

#include "common/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// The client's table over the system calls, with every root inside a temporary directory.
class LookupRoot {
 public:
  LookupRoot() {
    calls = systemInterceptorDeviceCalls();
    calls.miscDevices = dir / "proc/misc";
    calls.nodeDirectory = dir / "dev/";
    calls.securityTreeRoot = dir / "sys/kernel/security/tirn";
    calls.procTreeRoot = dir / "proc/sys/tirn";
    std::filesystem::create_directories(dir / "dev");
    previous_ = setInterceptorDeviceCalls(&calls);
  }
  ~LookupRoot() { setInterceptorDeviceCalls(previous_); }

  std::string node() const { return dir / "dev/tirn-vc"; }

  TempDir dir;
  InterceptorDeviceCalls calls;

 private:
  const InterceptorDeviceCalls* previous_ = nullptr;
};

// Device nodes can only be made with CAP_MKNOD (and where no device policy forbids them).
bool canMakeNodes() {
  TempDir dir;
  const std::string probe = dir / "probe";
  return ::mknod(probe.c_str(), S_IFCHR, makedev(1, 3)) == 0;
}

struct Found {
  std::unique_ptr<char, decltype(&std::free)> path{nullptr, &std::free};
  explicit operator bool() const { return path != nullptr; }
};

Found lookUp() {
  Found found;
  found.path.reset(vettingClientDevicePath());
  return found;
}

enum class Node { None, Right, RegularFile, WrongMinor };

struct LookupCase {
  const char* name;
  const char* misc;             // the misc-device list; null: none
  Node node;                    // what is at "<root>/dev/tirn-vc" before the lookup
  const char* securityElement;  // fi/DDVC/device under the securityfs root; null: no such root
  const char* procElement;      // the same under the /proc/sys root
  unsigned expectedMinor;       // 0: the lookup fails
  bool untouched;               // the node found is the one that was there
};

constexpr const char* kListed = "  1 psaux\n 58 tirn-vc\n183 hw_random\n";
constexpr const char* kNotListed = "  1 psaux\n 59 tirn-pe\n";

const LookupCase kLookupCases[] = {
    {"ListedNodeRightIsKept", kListed, Node::Right, nullptr, nullptr, 58, true},
    {"ListedStaleRegularFileIsReplaced", kListed, Node::RegularFile, nullptr, nullptr, 58, false},
    {"ListedWrongMinorIsReplaced", kListed, Node::WrongMinor, nullptr, nullptr, 58, false},
    {"ListedWithoutNodeIsMade", kListed, Node::None, nullptr, nullptr, 58, false},
    // A device listed in /proc/misc never reaches the trees, even when they say otherwise.
    {"ListedWinsOverTree", kListed, Node::None, "10,61\n", nullptr, 58, false},
    {"NotListedUsesTheSecurityTree", kNotListed, Node::None, "10,58\n", nullptr, 58, false},
    {"NoMiscListUsesTheProcTree", nullptr, Node::None, nullptr, "10,58\n", 58, false},
    {"SecurityTreeComesFirst", kNotListed, Node::None, "10,58\n", "10,61\n", 58, false},
    // The tree path neither checks nor replaces a node that is there.
    {"TreeWithExistingNodeFails", kNotListed, Node::Right, "10,58\n", nullptr, 0, false},
    {"TreeElementWithoutPairFails", kNotListed, Node::None, "10;58\n", nullptr, 0, false},
    {"NothingAnywhereFails", kNotListed, Node::None, nullptr, nullptr, 0, false},
    // A list that stops matching its format is read no further.
    {"MalformedListStopsReading", "  1 psaux\nbroken\n 58 tirn-vc\n", Node::None, nullptr, nullptr, 0, false},
};

class InterceptorDeviceLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(InterceptorDeviceLookupTest, FindsOrMakesTheNode) {
  const LookupCase& c = GetParam();
  const bool needsNodes = c.expectedMinor != 0 || c.node == Node::Right || c.node == Node::WrongMinor;
  if (needsNodes && !canMakeNodes()) GTEST_SKIP() << "device nodes cannot be made here (no CAP_MKNOD)";

  LookupRoot root;
  if (c.misc) root.dir.write("proc/misc", c.misc);
  if (c.securityElement) root.dir.write("sys/kernel/security/tirn/fi/DDVC/device", c.securityElement);
  if (c.procElement) root.dir.write("proc/sys/tirn/fi/DDVC/device", c.procElement);
  const std::string node = root.node();
  if (c.node == Node::Right || c.node == Node::WrongMinor) {
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, makedev(10, c.node == Node::Right ? 58 : 57)), 0);
  }
  if (c.node == Node::RegularFile) root.dir.write("dev/tirn-vc", "stale");
  struct stat before {};
  ::stat(node.c_str(), &before);

  const Found found = lookUp();
  if (c.expectedMinor == 0) {
    EXPECT_FALSE(found);
    EXPECT_EQ(openVettingClient(0, 0), -1);
    return;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(std::string(found.path.get()), node);
  struct stat after {};
  ASSERT_EQ(::stat(node.c_str(), &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, makedev(10, c.expectedMinor));
  if (c.untouched) {
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
  } else {
    EXPECT_EQ(after.st_mode & 07777, 0u) << "nodes are made without permission bits";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InterceptorDeviceLookupTest, ::testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The tree root found first stays the one used, even once the other appears.
TEST(InterceptorDeviceTreeRootTest, FirstRootFoundIsKept) {
  if (!canMakeNodes()) GTEST_SKIP() << "device nodes cannot be made here (no CAP_MKNOD)";
  LookupRoot root;
  root.dir.write("proc/sys/tirn/fi/DDVC/device", "10,58\n");
  ASSERT_TRUE(lookUp());
  ASSERT_EQ(::unlink(root.node().c_str()), 0);
  root.dir.write("sys/kernel/security/tirn/fi/DDVC/device", "10,61\n");
  ASSERT_TRUE(lookUp());
  struct stat st {};
  ASSERT_EQ(::stat(root.node().c_str(), &st), 0);
  EXPECT_EQ(st.st_rdev, makedev(10, 58));
}

// Workers start together: one that finds the node missing may lose the race to make it, and
// its second attempt then finds the node the winner made.
struct RaceCalls {
  int mknodCalls = 0;
  int unlinkCalls = 0;
};

TEST(InterceptorDeviceRaceTest, SecondAttemptFindsTheNodeAnotherThreadMade) {
  if (!canMakeNodes()) GTEST_SKIP() << "device nodes cannot be made here (no CAP_MKNOD)";
  LookupRoot root;
  root.dir.write("proc/misc", kListed);
  RaceCalls race;
  InterceptorDeviceCalls calls = root.calls;
  calls.context = &race;
  calls.mknod = [](void* context, const char* path, mode_t mode, dev_t device) {
    auto& state = *static_cast<RaceCalls*>(context);
    if (++state.mknodCalls == 1) {
      // Another worker makes the node just before this one.
      ::mknod(path, mode, device);
      errno = EEXIST;
      return -1;
    }
    return ::mknod(path, mode, device);
  };
  setInterceptorDeviceCalls(&calls);
  const Found found = lookUp();
  setInterceptorDeviceCalls(&root.calls);
  EXPECT_TRUE(found);
  EXPECT_EQ(race.mknodCalls, 1);
}

TEST(InterceptorDeviceRaceTest, StaleNodeAnotherThreadRemovedFirstIsReplaced) {
  if (!canMakeNodes()) GTEST_SKIP() << "device nodes cannot be made here (no CAP_MKNOD)";
  LookupRoot root;
  root.dir.write("proc/misc", kListed);
  root.dir.write("dev/tirn-vc", "stale");
  InterceptorDeviceCalls calls = root.calls;
  calls.unlink = [](void*, const char* path) {
    // Another worker removes the stale node between this one's stat and unlink.
    ::unlink(path);
    errno = ENOENT;
    return -1;
  };
  setInterceptorDeviceCalls(&calls);
  const Found found = lookUp();
  setInterceptorDeviceCalls(&root.calls);
  ASSERT_TRUE(found);
  struct stat st {};
  ASSERT_EQ(::stat(root.node().c_str(), &st), 0);
  EXPECT_EQ(st.st_rdev, makedev(10, 58));
}

TEST(InterceptorDeviceRaceTest, StaleNodeThatCannotBeRemovedFails) {
  LookupRoot root;
  root.dir.write("proc/misc", kListed);
  root.dir.write("dev/tirn-vc", "stale");
  RaceCalls race;
  InterceptorDeviceCalls calls = root.calls;
  calls.context = &race;
  calls.unlink = [](void* context, const char*) {
    ++static_cast<RaceCalls*>(context)->unlinkCalls;
    errno = EPERM;
    return -1;
  };
  calls.mknod = [](void* context, const char*, mode_t, dev_t) {
    ++static_cast<RaceCalls*>(context)->mknodCalls;
    return 0;
  };
  setInterceptorDeviceCalls(&calls);
  const Found found = lookUp();
  setInterceptorDeviceCalls(&root.calls);
  EXPECT_FALSE(found);
  EXPECT_EQ(race.unlinkCalls, 1);
  EXPECT_EQ(race.mknodCalls, 0);
}

}  // namespace
