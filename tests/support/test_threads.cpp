#include "support/ZRThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Nested locking in one thread must not deadlock, and the lock is free only after the last
// Unlock: a waiting thread gets it after the second Unlock, never after the first.
TEST(TZRThreadSafetyClass, NestedLockIsReleasedOnlyByTheMatchingUnlock) {
    TZRThreadSafetyClass object;
    std::atomic<int> unlocks{0};
    std::atomic<int> seenByWaiter{-1};
    std::atomic<bool> waiterStarted{false};

    object.Lock();
    object.Lock();
    std::thread waiter([&] {
        waiterStarted = true;
        object.Lock();
        seenByWaiter = unlocks.load();
        object.Unlock();
    });
    while (!waiterStarted) {
        std::this_thread::yield();
    }
    // Give the waiter time to block on the lock; the assertion holds however long this is.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unlocks = 1;
    object.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seenByWaiter.load(), -1) << "the waiter got in after the first Unlock";
    unlocks = 2;
    object.Unlock();
    waiter.join();
    EXPECT_EQ(seenByWaiter.load(), 2);
}

TEST(TZRThreadSafetyClass, GuardReleasesOnException) {
    TZRThreadSafetyClass object;
    try {
        TZRLockGuard guard(object);
        throw Exception("inside");
    } catch (const Exception&) {
    }
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        object.Lock();
        acquired = true;
        object.Unlock();
    });
    other.join();
    EXPECT_TRUE(acquired.load());
}

} // namespace
