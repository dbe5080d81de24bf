#include "support/U_MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Every case starts with the gtest thread as the main thread and an open, empty queue.
class MainThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetMainThread(nullptr);
        DefaultMainThreadLoop().BindToCurrentThread();
        ProcessQueuedCalls();
    }
    void TearDown() override {
        SetCallErrorHandler(nullptr);
        DefaultMainThreadLoop().BindToCurrentThread();
        ProcessQueuedCalls();
    }
};

TEST_F(MainThreadTest, CallOnTheMainThreadRunsAtOnceAndNestedCallsToo) {
    std::vector<int> Order;
    RunOnMainThread([&] {
        Order.push_back(1);
        RunOnMainThread([&] { Order.push_back(2); });
        Order.push_back(3);
    });
    EXPECT_EQ(Order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ProcessQueuedCalls(), 0u);
}

TEST_F(MainThreadTest, WorkerBlocksUntilTheMainThreadRanItsCall) {
    std::atomic<bool> Returned{false};
    std::thread::id RanOn;
    std::thread Worker([&] {
        RunOnMainThread([&] { RanOn = std::this_thread::get_id(); });
        Returned = true;
    });
    // The worker cannot return before the main thread serves; it waits however long that is.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(Returned.load());
    EXPECT_TRUE(WaitWhileServing([&] { return Returned.load(); }, 5000ms));
    Worker.join();
    EXPECT_EQ(RanOn, std::this_thread::get_id());
}

TEST_F(MainThreadTest, ExceptionOfTheCallReachesTheWaitingWorker) {
    std::string Caught;
    std::atomic<bool> Finished{false};
    std::thread Worker([&] {
        try {
            RunOnMainThread([] { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& E) {
            Caught = E.what();
        }
        Finished = true;
    });
    EXPECT_TRUE(WaitWhileServing([&] { return Finished.load(); }, 5000ms));
    Worker.join();
    EXPECT_EQ(Caught, "refused");
}

// The main thread waits for a worker that itself waits for the main thread (a listener that
// needs a dialog while the servers stop): serving queued calls during the wait breaks the cycle.
TEST_F(MainThreadTest, WaitingForAWorkerThatWaitsForTheMainThreadDoesNotDeadlock) {
    std::atomic<bool> WorkerDone{false};
    int Answer = 0;
    std::thread Worker([&] {
        RunOnMainThread([&] { Answer = 6; });
        WorkerDone = true;
    });
    EXPECT_TRUE(WaitWhileServing([&] { return WorkerDone.load(); }, 5000ms));
    Worker.join();
    EXPECT_EQ(Answer, 6);
}

TEST_F(MainThreadTest, CallsFromManyThreadsAllRunOnceInQueueOrderPerThread) {
    constexpr int Threads = 4;
    constexpr int PerThread = 50;
    std::vector<std::vector<int>> Seen(Threads);
    std::atomic<int> Finished{0};
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T) {
        Workers.emplace_back([&, T] {
            for (int I = 0; I < PerThread; ++I) {
                if (I % 2 == 0) {
                    QueueOnMainThread([&, T, I] { Seen[T].push_back(I); });
                } else {
                    RunOnMainThread([&, T, I] { Seen[T].push_back(I); });
                }
            }
            ++Finished;
        });
    }
    EXPECT_TRUE(WaitWhileServing([&] { return Finished.load() == Threads; }, 10000ms));
    for (auto& W : Workers) {
        W.join();
    }
    ProcessQueuedCalls();
    for (int T = 0; T < Threads; ++T) {
        ASSERT_EQ(Seen[T].size(), static_cast<std::size_t>(PerThread));
        for (int I = 0; I < PerThread; ++I) {
            EXPECT_EQ(Seen[T][I], I);
        }
    }
}

TEST_F(MainThreadTest, QueuedCallThatThrowsGoesToTheHandlerAndTheNextStillRuns) {
    std::string Reported;
    SetCallErrorHandler([&](const std::exception& E) { Reported = E.what(); });
    bool SecondRan = false;
    QueueOnMainThread([] { throw std::runtime_error("broken call"); });
    QueueOnMainThread([&] { SecondRan = true; });
    EXPECT_EQ(ProcessQueuedCalls(), 2u);
    EXPECT_EQ(Reported, "broken call");
    EXPECT_TRUE(SecondRan);
}

TEST_F(MainThreadTest, CallQueuedByACallWaitsForTheNextPass) {
    int Runs = 0;
    std::function<void()> Requeue = [&] {
        ++Runs;
        QueueOnMainThread(Requeue);
    };
    QueueOnMainThread(Requeue);
    EXPECT_EQ(ProcessQueuedCalls(), 1u);
    EXPECT_EQ(ProcessQueuedCalls(), 1u);
    EXPECT_EQ(Runs, 2);
    DefaultMainThreadLoop().Close(); // drops the pending one
}

TEST_F(MainThreadTest, WaitWhileServingTimesOutWithFalse) {
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitWhileServing([] { return false; }, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - Start, 50ms);
    EXPECT_TRUE(WaitWhileServing([] { return true; }, 0ms));
}

TEST_F(MainThreadTest, WaitWhileServingOnAWorkerOnlyWaits) {
    bool QueuedRan = false;
    QueueOnMainThread([&] { QueuedRan = true; });
    std::atomic<bool> Flag{false};
    std::thread Worker([&] { EXPECT_TRUE(WaitWhileServing([&] { return Flag.load(); }, 5000ms)); });
    std::this_thread::sleep_for(20ms);
    Flag = true;
    Worker.join();
    EXPECT_FALSE(QueuedRan); // the worker did not run the main thread's call
    ProcessQueuedCalls();
    EXPECT_TRUE(QueuedRan);
}

TEST_F(MainThreadTest, RunEndsOnTerminateFromAnotherThreadAfterServingQueuedCalls) {
    bool Ran = false;
    std::thread Worker([&] {
        RunOnMainThread([&] { Ran = true; });
        MainThread().Terminate();
    });
    MainThread().Run();
    Worker.join();
    EXPECT_TRUE(Ran);
    EXPECT_TRUE(MainThread().Terminated());
}

// After the loop has ended the program still waits for workers (listeners, running commands)
// while serving: those waits must sleep between looks, not spin.
TEST_F(MainThreadTest, WaitAfterTerminateSleepsBetweenLooks) {
    MainThread().Terminate();
    int Looks = 0;
    EXPECT_FALSE(WaitWhileServing(
        [&] {
            ++Looks;
            return false;
        },
        100ms, 50ms));
    EXPECT_LT(Looks, 10);
}

TEST_F(MainThreadTest, ClosedQueueFailsWaitingAndLaterCallersInsteadOfHanging) {
    std::atomic<int> Failed{0};
    std::atomic<bool> Queued{false};
    bool Ran = false;
    std::thread Waiting([&] {
        try {
            Queued = true;
            RunOnMainThread([&] { Ran = true; });
        } catch (const EMainThreadClosed&) {
            ++Failed;
        }
    });
    // Close only once the worker's call is in the queue (or the worker is about to queue it:
    // then Post refuses it, which is the same outcome for the worker).
    while (!Queued.load()) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(20ms);
    DefaultMainThreadLoop().Close();
    Waiting.join();
    EXPECT_EQ(Failed.load(), 1);
    EXPECT_FALSE(Ran);

    std::thread Late([&] {
        EXPECT_THROW(RunOnMainThread([] {}), EMainThreadClosed);
        EXPECT_FALSE(QueueOnMainThread([] {}));
    });
    Late.join();
    // The main thread itself still runs its own calls inline.
    bool Inline = false;
    RunOnMainThread([&] { Inline = true; });
    EXPECT_TRUE(Inline);
}

// A GUI installs its own implementation; the free functions must go through it.
class TRecordingMainThread final : public TMainThread {
public:
    [[nodiscard]] bool IsMainThread() const noexcept override { return false; }
    bool Post(std::function<void()> Call) override {
        ++Posted;
        Call();
        return true;
    }
    std::size_t Serve(std::chrono::milliseconds) override { return 0; }
    void Wake() noexcept override {}
    void Terminate() noexcept override {}
    [[nodiscard]] bool Terminated() const noexcept override { return false; }
    void Run() override {}
    void Close() override {}
    [[nodiscard]] bool Closed() const noexcept override { return false; }
    int Posted = 0;
};

TEST_F(MainThreadTest, InstalledImplementationReceivesTheCalls) {
    TRecordingMainThread Impl;
    SetMainThread(&Impl);
    int Ran = 0;
    RunOnMainThread([&] { ++Ran; });
    QueueOnMainThread([&] { ++Ran; });
    SetMainThread(nullptr);
    EXPECT_EQ(Impl.Posted, 2);
    EXPECT_EQ(Ran, 2);
}

} // namespace
