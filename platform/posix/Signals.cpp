/*
 * Catches SIGINT and SIGTERM and runs a callback for them on an ordinary thread instead of in
 * signal context. The handler writes the signal number as one byte into a non-blocking pipe. A
 * watcher thread polls the read end and passes each byte to the callback. The pipe's write end is
 * kept in a process-wide atomic, so only one started TTerminationSignals can exist at a time.
 * Stop, which the destructor also calls, restores the previous actions, sends a stop byte, joins
 * the watcher and closes the pipe.
 */
#include "platform/Signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace krx::platform {

namespace {

// The pipe's write end for the handler; -1 while no watcher runs. Read in signal context.
std::atomic<int> GWakeFd{-1};
// A lock-free atomic is required because the handler loads it, and taking a lock in signal context
// is not async-signal-safe.
static_assert(std::atomic<int>::is_always_lock_free);

// SIGINT and SIGTERM are never zero, so the watcher can tell this byte apart from any signal byte.
constexpr unsigned char StopByte = 0;

// Only async-signal-safe work here: one byte into the pipe.
extern "C" void OnTerminationSignal(int Signal) {
    // The handler saves and restores errno because write may change it under the interrupted code.
    const int SavedErrno = errno;
    const int Fd = GWakeFd.load();
    if (Fd >= 0) {
        const auto Byte = static_cast<unsigned char>(Signal);
        // The result is ignored because nothing more can be done here; a full non-blocking pipe
        // makes write fail, and that signal is dropped.
        [[maybe_unused]] const auto Ignored = ::write(Fd, &Byte, 1);
    }
    errno = SavedErrno;
}

constexpr int Watched[] = {SIGINT, SIGTERM};

} // namespace

struct TTerminationSignals::TImpl {
    int ReadFd = -1;
    int WriteFd = -1;
    // There is one slot per entry of Watched, in the same order, and Stop restores the actions
    // from them.
    struct sigaction Previous[2]{};
    std::thread Watcher;
    TSignalHandler OnSignal;

    void Watch() noexcept {
        for (;;) {
            pollfd P{ReadFd, POLLIN, 0};
            if (::poll(&P, 1, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            unsigned char Byte = 0;
            const ssize_t N = ::read(ReadFd, &Byte, 1);
            if (N < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            // End of file, a read error other than EINTR or EAGAIN, or the stop byte ends the
            // watcher.
            if (N != 1 || Byte == StopByte) {
                return;
            }
            try {
                if (OnSignal) {
                    OnSignal(Byte);
                }
            } catch (...) {
                // The callback only queues work; a failure there must not end the watcher.
            }
        }
    }
};

TTerminationSignals::TTerminationSignals() = default;

TTerminationSignals::~TTerminationSignals() {
    Stop();
}

bool TTerminationSignals::Start(TSignalHandler OnSignal) {
    if (FImpl) {
        return false;
    }
    auto Impl = std::make_unique<TImpl>();
    int Pipe[2];
    if (::pipe2(Pipe, O_CLOEXEC) != 0) {
        return false;
    }
    Impl->ReadFd = Pipe[0];
    Impl->WriteFd = Pipe[1];
    // The handler must never block on a full pipe.
    ::fcntl(Impl->WriteFd, F_SETFL, ::fcntl(Impl->WriteFd, F_GETFL) | O_NONBLOCK);
    Impl->OnSignal = std::move(OnSignal);
    int Expected = -1;
    // The global is claimed only while it is -1. A second started object in the process therefore
    // gets false, and its pipe is closed again.
    if (!GWakeFd.compare_exchange_strong(Expected, Impl->WriteFd)) {
        ::close(Impl->ReadFd);
        ::close(Impl->WriteFd);
        return false;
    }
    struct sigaction Action {};
    Action.sa_handler = OnTerminationSignal;
    sigemptyset(&Action.sa_mask);
    // With SA_RESTART, slow system calls interrupted by these signals resume instead of failing
    // with EINTR.
    Action.sa_flags = SA_RESTART;
    for (std::size_t I = 0; I < std::size(Watched); ++I) {
        ::sigaction(Watched[I], &Action, &Impl->Previous[I]);
    }
    TImpl* Raw = Impl.get();
    Impl->Watcher = std::thread([Raw] { Raw->Watch(); });
    FImpl = std::move(Impl);
    return true;
}

void TTerminationSignals::Stop() noexcept {
    if (!FImpl) {
        return;
    }
    for (std::size_t I = 0; I < std::size(Watched); ++I) {
        ::sigaction(Watched[I], &FImpl->Previous[I], nullptr);
    }
    // A stop byte on the same pipe: the signals written before it are still delivered.
    const unsigned char Byte = StopByte;
    [[maybe_unused]] const auto Ignored = ::write(FImpl->WriteFd, &Byte, 1);
    // Join runs before the pipe is closed, so every callback has finished and the watcher never
    // reads a closed descriptor.
    if (FImpl->Watcher.joinable()) {
        FImpl->Watcher.join();
    }
    GWakeFd.store(-1);
    ::close(FImpl->WriteFd);
    ::close(FImpl->ReadFd);
    FImpl.reset();
}

void IgnoreBrokenPipe() noexcept {
    std::signal(SIGPIPE, SIG_IGN);
}

int InterruptSignal() noexcept {
    return SIGINT;
}
int TerminateSignal() noexcept {
    return SIGTERM;
}

// kill sends the signal to the whole process, so any thread may take it; true only when kill
// succeeds.
bool RaiseSignal(int Signal) noexcept {
    return ::kill(::getpid(), Signal) == 0;
}

} // namespace krx::platform
