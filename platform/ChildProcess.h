#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace krx::platform {

// Starting other programs: the end-to-end tests start the real program and real clients; the
// benchmark tools do the same.

struct TProcessOptions {
    std::string Program;                // path of the executable (no search)
    std::vector<std::string> Arguments; // without the program itself
    // Changes to the inherited environment: a value sets the variable, nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> Environment;
    std::string WorkingFolder; // empty: the caller's
    std::string OutputFile;    // standard output and error appended here; empty: discarded
    std::string Input;         // standard input: these bytes (then end of file)
};

// One started child process. The destructor kills and reaps a child that still runs.
class TChildProcess {
public:
    TChildProcess() = default;
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;
    TChildProcess(TChildProcess&& Other) noexcept;
    TChildProcess& operator=(TChildProcess&& Other) noexcept;
    ~TChildProcess();

    // False (and ErrorText says why) when the program could not be started.
    bool Start(const TProcessOptions& Options);
    [[nodiscard]] int Id() const noexcept { return FPid; }
    [[nodiscard]] bool Started() const noexcept { return FPid > 0; }

    bool Signal(int Signal) noexcept;
    bool Kill() noexcept; // SIGKILL

    // The exit status once the child ended within Timeout (a negative Timeout waits without
    // limit): its exit code, or 128 plus the signal that ended it. nullopt while it still runs.
    std::optional<int> Wait(std::chrono::milliseconds Timeout);
    [[nodiscard]] std::optional<int> ExitStatus() const noexcept { return FStatus; }

    [[nodiscard]] const std::string& ErrorText() const noexcept { return FError; }

private:
    int FPid = -1;
    std::optional<int> FStatus;
    std::string FError;
};

struct TProcessResult {
    bool Started = false;
    bool TimedOut = false; // the child was killed after Timeout
    int ExitStatus = -1;
    std::string Output; // standard output
};

// Runs a program to its end and collects its standard output (standard error goes to
// Options.OutputFile when set).
[[nodiscard]] TProcessResult RunProcess(TProcessOptions Options, std::chrono::milliseconds Timeout);

} // namespace krx::platform
