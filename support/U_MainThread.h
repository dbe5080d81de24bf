#pragma once

#include "support/ZRObject.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

// Worker threads reach the main thread through queued calls and may wait for them (a thread
// dialog, a command line handed over by a later instance). The main thread keeps running those
// calls also while it waits for a worker (stopping a listener), so a worker that waits for the
// main thread can never block it.
//
// TMainThread is the seam: the headless program uses the loop below; a GUI runs the same
// interface on its own event loop and installs it with SetMainThread.

// A call could not reach the main thread because its loop has ended.
KRX_DECLARE_EXCEPTION(EMainThreadClosed, Exception);

class TMainThread {
public:
    TMainThread() = default;
    TMainThread(const TMainThread&) = delete;
    TMainThread& operator=(const TMainThread&) = delete;
    virtual ~TMainThread() = default;

    // Any thread: whether the caller is the main thread.
    [[nodiscard]] virtual bool IsMainThread() const noexcept = 0;

    // Any thread: queues a call for the main thread and returns at once. False (the call
    // dropped) once the queue is closed. The call must not throw; see SetCallErrorHandler.
    virtual bool Post(std::function<void()> Call) = 0;

    // Main thread: runs the calls queued so far, one after another in queue order. When none is
    // queued it first waits up to MaxWait for one (or for Wake / Terminate). Returns the number
    // of calls run. A call may itself serve the queue again (nested waits).
    virtual std::size_t Serve(std::chrono::milliseconds MaxWait) = 0;

    // Any thread: ends a waiting Serve early.
    virtual void Wake() noexcept = 0;

    // Any thread: asks Run to return; queued calls stay queued.
    virtual void Terminate() noexcept = 0;
    [[nodiscard]] virtual bool Terminated() const noexcept = 0;

    // Main thread: serves queued calls until Terminate.
    virtual void Run() = 0;

    // Main thread, after the loop: refuses further calls and drops the queued ones; a worker
    // waiting in RunOnMainThread gets EMainThreadClosed instead of waiting for ever.
    virtual void Close() = 0;
    [[nodiscard]] virtual bool Closed() const noexcept = 0;
};

// The loop of the headless program: a locked queue and a condition variable. The thread that
// creates it (or last called BindToCurrentThread) is its main thread.
class TMainThreadLoop final : public TMainThread {
public:
    TMainThreadLoop();

    // Makes the calling thread the main thread and opens the queue again (program start, tests).
    void BindToCurrentThread();

    [[nodiscard]] bool IsMainThread() const noexcept override;
    bool Post(std::function<void()> Call) override;
    std::size_t Serve(std::chrono::milliseconds MaxWait) override;
    void Wake() noexcept override;
    void Terminate() noexcept override;
    [[nodiscard]] bool Terminated() const noexcept override;
    void Run() override;
    void Close() override;
    [[nodiscard]] bool Closed() const noexcept override;

private:
    std::atomic<std::thread::id> FMainThreadId; // set on the main thread, read by any thread
    std::atomic<bool> FTerminated{false};       // any thread
    mutable std::mutex FLock;                   // guards the three members below; any thread
    std::condition_variable FChanged;
    std::deque<std::function<void()>> FCalls;
    bool FWoken = false;
    bool FClosed = false;
};

// The installed implementation: the one given to SetMainThread, else the process's
// TMainThreadLoop (created on first use; the thread that creates it is its main thread).
[[nodiscard]] TMainThread& MainThread();
// Installs another implementation (a GUI event loop); null restores the default loop. Call it on
// the main thread before any worker thread exists.
void SetMainThread(TMainThread* Impl) noexcept;
// The default loop itself (program start binds it; tests re-bind it).
[[nodiscard]] TMainThreadLoop& DefaultMainThreadLoop();

[[nodiscard]] inline bool IsMainThread() noexcept {
    return MainThread().IsMainThread();
}

// Runs Call on the main thread and returns when it has run: at once on the main thread,
// otherwise queued while the caller blocks. An exception of Call reaches the caller; a call
// that the closed queue refused or dropped raises EMainThreadClosed.
void RunOnMainThread(const std::function<void()>& Call);

// Queues Call for the main thread without waiting (false once the queue is closed). An exception
// of Call is given to the call error handler.
bool QueueOnMainThread(std::function<void()> Call);

// Main thread: runs every call queued so far. Returns how many ran.
std::size_t ProcessQueuedCalls();

// How often a waiting main thread looks at its condition when no call arrives.
inline constexpr std::chrono::milliseconds DefaultServeSlice{10};
inline constexpr std::chrono::milliseconds WaitForever{-1};

// Waits until Done answers true, running queued calls meanwhile when the caller is the main
// thread (elsewhere it only waits). Timeout < 0 waits without limit. True when Done answered true.
bool WaitWhileServing(const std::function<bool()>& Done,
                      std::chrono::milliseconds Timeout = WaitForever,
                      std::chrono::milliseconds Slice = DefaultServeSlice);

// Receives the exception of a queued call that threw (the program logs it); by default it is
// dropped. Set on the main thread before workers exist.
using TCallErrorHandler = std::function<void(const std::exception&)>;
void SetCallErrorHandler(TCallErrorHandler Handler);
