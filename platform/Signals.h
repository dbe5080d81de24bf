#pragma once

#include <functional>
#include <memory>

namespace krx::platform {

// Turns the requests to end the program (SIGINT, SIGTERM) into a call on a watcher thread of
// its own; the signal handler itself only writes one byte into a pipe. The program's callback
// queues the orderly end onto its main thread.
class TTerminationSignals {
public:
    // Receives the signal number; runs on the watcher thread.
    using TSignalHandler = std::function<void(int Signal)>;

    TTerminationSignals();
    TTerminationSignals(const TTerminationSignals&) = delete;
    TTerminationSignals& operator=(const TTerminationSignals&) = delete;
    ~TTerminationSignals(); // Stop

    // Installs the handlers and starts the watcher; false when that failed. One object at a time.
    bool Start(TSignalHandler OnSignal);
    // Restores the previous handlers and ends the watcher; safe to repeat.
    void Stop() noexcept;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// Writes to a connection the peer has closed report an error instead of ending the process.
void IgnoreBrokenPipe() noexcept;

// The numbers of the two signals, for tests and logs.
[[nodiscard]] int InterruptSignal() noexcept; // SIGINT
[[nodiscard]] int TerminateSignal() noexcept; // SIGTERM

// Sends a signal to this process (tests).
bool RaiseSignal(int Signal) noexcept;

} // namespace krx::platform
