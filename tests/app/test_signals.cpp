/*
 * Checks the termination-signal watcher. Raised terminate and interrupt signals reach the callback
 * in the order they were raised, on a thread other than the test's. Only one watcher may run at a
 * time, and Stop may be repeated or followed by a new Start.
 */
#include "platform/Signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace krx::platform;

namespace {

TEST(TerminationSignals, BothSignalsReachTheCallbackOnTheWatcherThreadInOrder) {
    std::mutex Lock;
    std::condition_variable Arrived;
    std::vector<int> Seen;
    std::thread::id CalledOn;
    TTerminationSignals Signals;
    ASSERT_TRUE(Signals.Start([&](int Signal) {
        std::lock_guard Guard(Lock);
        Seen.push_back(Signal);
        CalledOn = std::this_thread::get_id();
        Arrived.notify_all();
    }));
    ASSERT_TRUE(RaiseSignal(TerminateSignal()));
    {
        std::unique_lock Guard(Lock);
        // Waiting for the first delivery before raising the second keeps the expected order fixed.
        ASSERT_TRUE(Arrived.wait_for(Guard, 5s, [&] { return Seen.size() == 1; }));
    }
    ASSERT_TRUE(RaiseSignal(InterruptSignal()));
    {
        std::unique_lock Guard(Lock);
        ASSERT_TRUE(Arrived.wait_for(Guard, 5s, [&] { return Seen.size() == 2; }));
        EXPECT_EQ(Seen, (std::vector<int>{TerminateSignal(), InterruptSignal()}));
        // The callback ran on the watcher's own thread, not on the one that raised the signals.
        EXPECT_NE(CalledOn, std::this_thread::get_id());
    }
    Signals.Stop();
    // A second Stop is harmless.
    Signals.Stop();
}

TEST(TerminationSignals, OnlyOneWatcherAtATimeAndAStoppedOneCanStartAgain) {
    TTerminationSignals First;
    TTerminationSignals Second;
    ASSERT_TRUE(First.Start([](int) {}));
    EXPECT_FALSE(Second.Start([](int) {}));
    // A running watcher also refuses a second Start of its own.
    EXPECT_FALSE(First.Start([](int) {}));
    First.Stop();
    EXPECT_TRUE(Second.Start([](int) {}));
}

} // namespace
