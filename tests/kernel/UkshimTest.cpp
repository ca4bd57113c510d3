// The stand-in's own promises that the module tests rely on: allocation failure injection,
// faulting user copies, the kernel log, wait queues and lock misuse detection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <ukshim/ukshim.h>

#include "kernel/support/UkshimProbe.h"

namespace {

constexpr unsigned kGfpKernel = 0xd0;  // GFP_KERNEL
constexpr int kEFAULT = 14;

// One count runs across the allocators: kmalloc is 1, vmalloc 2 and __get_free_pages 3, which
// fails. The failure happens once, so the fourth call succeeds again.
TEST(UkshimAllocation, TheNthAllocationOfAnyKindFails) {
  const long live = ukshim_live_allocations();
  ukshim_fail_nth_allocation(3);
  void* first = kmalloc(16, kGfpKernel);
  void* second = vmalloc(16);
  EXPECT_FALSE(ukshim_injected_failure_happened());
  unsigned long third = __get_free_pages(kGfpKernel, 0);
  EXPECT_TRUE(ukshim_injected_failure_happened());
  void* fourth = kzalloc(16, kGfpKernel);
  ukshim_fail_nth_allocation(0);

  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(third, 0ul);
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(std::memcmp(fourth, std::string(16, '\0').data(), 16), 0);
  // Four calls, one of them failed, leave three blocks.
  EXPECT_EQ(ukshim_live_allocations(), live + 3);
  kfree(first);
  vfree(second);
  kfree(fourth);
  kfree(kmalloc(0, kGfpKernel));  // the zero-size answer is freeable
  EXPECT_EQ(ukshim_live_allocations(), live);
}

TEST(UkshimAllocationDeathTest, FreeingWithTheWrongAllocatorStops) {
  EXPECT_DEATH(kfree(vmalloc(8)), "kfree of a block it did not allocate");
}

TEST(UkshimUserMemory, CopiesStopAtTheFaultingPage) {
  // Exactly 3 bytes can be accessed before the faulting page, so the 5-byte copies below report 2
  // bytes not copied.
  char* user = static_cast<char*>(ukshim_user_before_fault(3));
  std::memcpy(user, "abc", 3);
  char kernel[6] = "zzzzz";
  EXPECT_EQ(copy_from_user(kernel, user, 5), 2ul);
  // The part that could not be read is filled with zeros, replacing the z's, so no stale bytes
  // remain.
  EXPECT_EQ(std::string(kernel, 5), std::string("abc\0\0", 5));
  EXPECT_EQ(copy_to_user(user, "xyz12", 5), 2ul);
  EXPECT_EQ(std::string(user, 3), "xyz");

  char c = 'q';
  char* fault = static_cast<char*>(ukshim_faulting_user_pointer());
  EXPECT_EQ(probeGetUser(fault, &c), -kEFAULT);
  // A failed read also clears its destination; the 'q' does not survive.
  EXPECT_EQ(c, '\0');
  EXPECT_EQ(probePutUser(fault, 'a'), -kEFAULT);
  EXPECT_EQ(probeGetUser(user, &c), 0);
  EXPECT_EQ(c, 'x');
}

TEST(UkshimLog, LinesKeepTheirLevel) {
  ukshim_log_clear();
  probeLog();
  ASSERT_EQ(ukshim_log_count(), 3u);
  EXPECT_STREQ(ukshim_log_text(0), "tirn: 7 failed\n");
  EXPECT_EQ(ukshim_log_level(0), '3');
  EXPECT_EQ(ukshim_log_level(1), 'd');
  EXPECT_EQ(ukshim_log_level(2), '6');
  // Null marks the end of the log, which callers must check before making a string of it.
  EXPECT_EQ(ukshim_log_text(3), nullptr);
}

// The wait returns the time left: above 0 when woken, 0 when it ran out.
TEST(UkshimWaitQueue, WakeUpEndsTheWaitAndTimeoutGivesZero) {
  EXPECT_GT(probeWaitWoken(), 0);
  EXPECT_EQ(probeWaitTimedOut(), 0);
}

// Stops with a message where a real mutex would hang the test.
TEST(UkshimLockDeathTest, TakingAMutexTwiceStops) { EXPECT_DEATH(probeLockTwice(), "taken twice"); }

}  // namespace
