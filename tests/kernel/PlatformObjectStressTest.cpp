// The counted platform objects shared between threads: references taken and given back from
// several threads at once, while each thread also makes and drops objects of its own, leave every
// count where it began. tools/test-all.sh runs this under ThreadSanitizer.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <ukshim/ukshim.h>

#include "kernel/support/InformationBridge.h"
#include "kernel/support/LoadedPlatform.h"

namespace {

TEST(PlatformObjectStress, GetAndDeleteFromSeveralThreads) {
  LoadedPlatform w;
  struct file* open = ukshim_vfs_open(w.rootMnt, w.passwd, 0);
  const long live = ukshim_live_allocations();
  const long references = ukshim_vfs_references();

  BridgeFileInfo* fileInfo = bridgeNewFileInfoFromFile(BridgeOpen, open);
  BridgeFilesystemInfo* filesystemInfo = bridgeNewFilesystemInfo(BridgeUmount, "", "/home", "xfs");
  BridgePersonality* personality = bridgeNewPersonality();
  BridgeThreadInfo* threadInfo = bridgeNewThreadInfo();
  ASSERT_TRUE(fileInfo && filesystemInfo && personality && threadInfo);

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Half the threads act inside the other mount namespace.
      ukshim_set_current(t % 2 ? w.contained : w.init);
      for (int i = 0; i < 2000; ++i) {
        fileInfo->get(fileInfo->object);
        filesystemInfo->get(filesystemInfo->object);
        personality->get(personality->object);
        threadInfo->get(threadInfo->object);
        fileInfo->release(fileInfo->object);
        filesystemInfo->release(filesystemInfo->object);
        personality->release(personality->object);
        threadInfo->release(threadInfo->object);
        if (i % 50 == 0) {
          BridgeThreadInfo* own = bridgeNewThreadInfo();
          (void)own->rootDir(own->object);
          own->release(own->object);
          BridgePersonality* who = bridgeNewPersonality();
          who->release(who->object);
          BridgeFileInfo* notes = bridgeNewFileInfoFromDirectoryEntry(BridgeOpen, w.notes, w.homeMnt, 0, 0);
          (void)notes->filename(notes->object);
          notes->release(notes->object);
        }
      }
      ukshim_set_current(nullptr);
    });
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(fileInfo->isWritableAnywhere(fileInfo->object), 0u);
  fileInfo->release(fileInfo->object);
  filesystemInfo->release(filesystemInfo->object);
  personality->release(personality->object);
  threadInfo->release(threadInfo->object);
  EXPECT_EQ(ukshim_live_allocations(), live);
  EXPECT_EQ(ukshim_vfs_references(), references);
  ukshim_vfs_close(open);
  ukshim_log_clear();  // files of the initial namespace cannot be named from the other one
}

}  // namespace
