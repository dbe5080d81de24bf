#include "support/U_MainThread.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace {

TMainThread* GInstalled = nullptr;   // set on the main thread before workers exist
TCallErrorHandler GCallErrorHandler; // set before workers exist; called on the main thread

void ReportCallError(const std::exception& E) noexcept {
    try {
        if (GCallErrorHandler) {
            GCallErrorHandler(E);
        }
    } catch (...) {
        // The handler is the last resort; nothing is left to tell.
    }
}

// Runs one queued call; an escaping exception goes to the error handler, never up the loop.
void RunGuarded(const std::function<void()>& Call) noexcept {
    try {
        Call();
    } catch (const std::exception& E) {
        ReportCallError(E);
    } catch (...) {
        ReportCallError(Exception("Unknown exception in a queued call"));
    }
}

// Outcome of one call that a worker waits for.
struct TCallState {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Finished = false; // ran, or dropped unrun
    bool Ran = false;
    std::exception_ptr Error; // what the call raised
};

// Travels with the queued call; a call destroyed without running still wakes its worker.
class TCallTicket {
public:
    explicit TCallTicket(std::shared_ptr<TCallState> State) : FState(std::move(State)) {}
    TCallTicket(const TCallTicket&) = delete;
    TCallTicket& operator=(const TCallTicket&) = delete;
    ~TCallTicket() { Finish(false, nullptr); }

    void Finish(bool Ran, std::exception_ptr Error) noexcept {
        {
            std::lock_guard Guard(FState->Lock);
            if (FState->Finished) {
                return;
            }
            FState->Finished = true;
            FState->Ran = Ran;
            FState->Error = std::move(Error);
        }
        FState->Changed.notify_all();
    }

private:
    std::shared_ptr<TCallState> FState;
};

} // namespace

TMainThreadLoop::TMainThreadLoop() : FMainThreadId(std::this_thread::get_id()) {}

void TMainThreadLoop::BindToCurrentThread() {
    FMainThreadId.store(std::this_thread::get_id());
    FTerminated.store(false);
    std::lock_guard Guard(FLock);
    FClosed = false;
    FWoken = false;
}

bool TMainThreadLoop::IsMainThread() const noexcept {
    return FMainThreadId.load() == std::this_thread::get_id();
}

bool TMainThreadLoop::Post(std::function<void()> Call) {
    {
        std::lock_guard Guard(FLock);
        if (FClosed) {
            return false;
        }
        FCalls.push_back(std::move(Call));
    }
    FChanged.notify_all();
    return true;
}

std::size_t TMainThreadLoop::Serve(std::chrono::milliseconds MaxWait) {
    std::size_t Ran = 0;
    std::unique_lock Guard(FLock);
    // Terminate ends a wait through Wake; a terminated loop still waits here, because the
    // program's end waits for workers while serving, and must not spin while it does.
    if (FCalls.empty() && MaxWait.count() > 0) {
        FChanged.wait_for(Guard, MaxWait, [this] { return !FCalls.empty() || FWoken; });
    }
    FWoken = false;
    // Only the calls queued before this pass: a call that queues another cannot keep the main
    // thread here for ever.
    std::size_t Pending = FCalls.size();
    while (Pending > 0 && !FCalls.empty()) {
        auto Call = std::move(FCalls.front());
        FCalls.pop_front();
        --Pending;
        Guard.unlock();
        RunGuarded(Call);
        ++Ran;
        Guard.lock();
    }
    return Ran;
}

void TMainThreadLoop::Wake() noexcept {
    {
        std::lock_guard Guard(FLock);
        FWoken = true;
    }
    FChanged.notify_all();
}

void TMainThreadLoop::Terminate() noexcept {
    FTerminated.store(true);
    Wake();
}

bool TMainThreadLoop::Terminated() const noexcept {
    return FTerminated.load();
}

void TMainThreadLoop::Run() {
    // A long slice: Post, Wake and Terminate all end the wait at once.
    constexpr std::chrono::milliseconds Idle{1000};
    while (!FTerminated.load()) {
        Serve(Idle);
    }
}

void TMainThreadLoop::Close() {
    std::deque<std::function<void()>> Dropped;
    {
        std::lock_guard Guard(FLock);
        FClosed = true;
        Dropped.swap(FCalls);
    }
    // Destroying a dropped call outside the lock breaks the promise a waiting worker holds.
    Dropped.clear();
    FChanged.notify_all();
}

bool TMainThreadLoop::Closed() const noexcept {
    std::lock_guard Guard(FLock);
    return FClosed;
}

TMainThreadLoop& DefaultMainThreadLoop() {
    static TMainThreadLoop Loop;
    return Loop;
}

TMainThread& MainThread() {
    if (GInstalled != nullptr) {
        return *GInstalled;
    }
    return DefaultMainThreadLoop();
}

void SetMainThread(TMainThread* Impl) noexcept {
    GInstalled = Impl;
}

void SetCallErrorHandler(TCallErrorHandler Handler) {
    GCallErrorHandler = std::move(Handler);
}

void RunOnMainThread(const std::function<void()>& Call) {
    TMainThread& Main = MainThread();
    if (Main.IsMainThread()) {
        Call();
        return;
    }
    auto State = std::make_shared<TCallState>();
    // The caller blocks until the call has run or was dropped, so the reference to Call stays
    // valid while the queue holds it.
    auto Ticket = std::make_shared<TCallTicket>(State);
    const bool Queued = Main.Post([Ticket, &Call]() noexcept {
        std::exception_ptr Error;
        try {
            Call();
        } catch (...) {
            Error = std::current_exception();
        }
        Ticket->Finish(true, std::move(Error));
    });
    Ticket.reset(); // the queue now holds the only ticket; dropping the call finishes it unrun
    if (!Queued) {
        throw EMainThreadClosed("The main thread no longer runs queued calls");
    }
    std::unique_lock Guard(State->Lock);
    State->Changed.wait(Guard, [&] { return State->Finished; });
    if (!State->Ran) {
        throw EMainThreadClosed("The main thread dropped the queued call");
    }
    if (State->Error) {
        // Taken out under the lock: the last reference to the exception lives on this thread.
        auto Error = std::move(State->Error);
        Guard.unlock();
        std::rethrow_exception(Error);
    }
}

bool QueueOnMainThread(std::function<void()> Call) {
    return MainThread().Post([Call = std::move(Call)]() noexcept { RunGuarded(Call); });
}

std::size_t ProcessQueuedCalls() {
    return MainThread().Serve(std::chrono::milliseconds{0});
}

bool WaitWhileServing(const std::function<bool()>& Done, std::chrono::milliseconds Timeout,
                      std::chrono::milliseconds Slice) {
    using Clock = std::chrono::steady_clock;
    const auto Deadline = Clock::now() + Timeout;
    const bool Serving = MainThread().IsMainThread();
    if (Slice.count() <= 0) {
        Slice = std::chrono::milliseconds{1};
    }
    while (!Done()) {
        auto Wait = Slice;
        if (Timeout.count() >= 0) {
            const auto Now = Clock::now();
            if (Now >= Deadline) {
                return Done();
            }
            Wait = std::min(Wait, std::chrono::ceil<std::chrono::milliseconds>(Deadline - Now));
        }
        if (Serving) {
            MainThread().Serve(Wait);
        } else {
            std::this_thread::sleep_for(Wait);
        }
    }
    return true;
}
