/*
 * Checks that the start count behind CoInitialize belongs to one thread and that the task
 * allocator takes its edge inputs. The counting tests run in new threads, so they begin at zero
 * whatever ran before them.
 */
#include "platform/com.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/com_testing.h"

TEST(CoInitialize, CountsPerThreadAndAnswersSFalseWhenStarted) {
  std::thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeCountForTesting(), 2);

    // Another thread starts from nothing.
    std::thread([] {
      EXPECT_EQ(CoInitialize(nullptr), S_OK);
      CoUninitialize();
    }).join();

    // Two starts are open here, so this close leaves one and the next start answers S_FALSE again.
    CoUninitialize();
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE) << "one start is still open";
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeCountForTesting(), 0);
    CoUninitialize();  // unmatched: must not let the count go below zero
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
}

TEST(CoInitialize, RejectsReservedArgumentWithoutCounting) {
  std::thread([] {
    int reserved = 0;
    EXPECT_EQ(CoInitialize(&reserved), E_INVALIDARG);
    // A refused start opens nothing, so no CoUninitialize follows it.
    EXPECT_EQ(CoInitializeCountForTesting(), 0);
  }).join();
}

TEST(CoTaskMem, AllocatesEvenZeroBytesAndFreesNull) {
  void* p = CoTaskMemAlloc(0);
  EXPECT_NE(p, nullptr);
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
}
