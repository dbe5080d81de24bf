/*
 * Starts child programs with posix_spawn and collects their results, either as a long-lived
 * TChildProcess that can be signalled and waited on, or through RunProcess, which captures
 * standard output until the child closes it or a timeout passes. Both paths share Spawn. It wires
 * standard input to a pipe or /dev/null, standard error to the output file or /dev/null, and
 * standard output to a pipe or onto standard error. The child's environment is the parent's,
 * merged with the options. Input, when given, is written by a separate thread through a
 * close-on-exec pipe. Exit results are decoded so that death by signal N reads as 128 + N.
 */
#include "platform/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace krx::platform {

namespace {

// Merges the parent's environment with Options.Environment: a value adds or overrides a variable,
// and an empty optional removes it. The std::map keeps each name once and orders the result by
// name; parent entries without '=' are dropped.
std::vector<std::string> BuildEnvironment(const TProcessOptions& Options) {
    std::map<std::string, std::string> Vars;
    for (char** E = environ; E != nullptr && *E != nullptr; ++E) {
        const std::string Entry(*E);
        const auto Eq = Entry.find('=');
        if (Eq != std::string::npos) {
            Vars[Entry.substr(0, Eq)] = Entry.substr(Eq + 1);
        }
    }
    for (const auto& [Name, Value] : Options.Environment) {
        if (Value) {
            Vars[Name] = *Value;
        } else {
            Vars.erase(Name);
        }
    }
    std::vector<std::string> Result;
    for (const auto& [Name, Value] : Vars) {
        Result.push_back(Name + "=" + Value);
    }
    return Result;
}

// The pointers point into Texts, so Texts must outlive the result and stay unchanged while it is
// used; the trailing nullptr ends the array as argv and envp require.
std::vector<char*> Pointers(std::vector<std::string>& Texts) {
    std::vector<char*> Result;
    for (auto& T : Texts) {
        Result.push_back(T.data());
    }
    Result.push_back(nullptr);
    return Result;
}

// A normal exit yields its code (0 to 255); death by a signal yields 128 plus its number, e.g.
// SIGKILL (9) gives 137; any other status gives -1.
int DecodeStatus(int Status) {
    if (WIFEXITED(Status)) {
        return WEXITSTATUS(Status);
    }
    if (WIFSIGNALED(Status)) {
        return 128 + WTERMSIG(Status);
    }
    return -1;
}

// Spawns with standard output going to OutFd (or the output file / nothing when OutFd < 0).
int Spawn(const TProcessOptions& Options, int OutFd, int InFd, std::string& Error) {
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    // Without input the child reads end-of-file at once from /dev/null rather than sharing the
    // parent's standard input.
    if (InFd >= 0) {
        posix_spawn_file_actions_adddup2(&Actions, InFd, 0);
    } else {
        posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
    }
    const char* Sink = Options.OutputFile.empty() ? "/dev/null" : Options.OutputFile.c_str();
    // Standard error is opened before standard output is wired because the file actions run in
    // order: when OutFd < 0, the dup2 onto descriptor 1 copies this already-opened descriptor 2.
    // Mode 0600 matters only when the file is created.
    posix_spawn_file_actions_addopen(&Actions, 2, Sink, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (OutFd >= 0) {
        posix_spawn_file_actions_adddup2(&Actions, OutFd, 1);
    } else {
        posix_spawn_file_actions_adddup2(&Actions, 2, 1);
    }
    if (!Options.WorkingFolder.empty()) {
        posix_spawn_file_actions_addchdir_np(&Actions, Options.WorkingFolder.c_str());
    }
    // A fresh signal state: the parent may block or ignore signals the child relies on.
    posix_spawnattr_t Attr;
    posix_spawnattr_init(&Attr);
    sigset_t Empty, All;
    sigemptyset(&Empty);
    sigfillset(&All);
    // An empty mask leaves no signal blocked in the child, and SETSIGDEF with a full set returns
    // every signal's disposition to its default.
    posix_spawnattr_setsigmask(&Attr, &Empty);
    posix_spawnattr_setsigdefault(&Attr, &All);
    posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv[0] is the program path itself; posix_spawn does not search PATH, so Program must be a
    // path the OS can open as given.
    std::vector<std::string> Args{Options.Program};
    Args.insert(Args.end(), Options.Arguments.begin(), Options.Arguments.end());
    std::vector<std::string> Env = BuildEnvironment(Options);
    auto ArgV = Pointers(Args);
    auto EnvV = Pointers(Env);
    pid_t Pid = -1;
    const int Rc =
        ::posix_spawn(&Pid, Options.Program.c_str(), &Actions, &Attr, ArgV.data(), EnvV.data());
    // Actions and attributes are destroyed on both outcomes; Rc is the error number itself, not
    // errno.
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
    if (Rc != 0) {
        Error = Options.Program + ": " + std::strerror(Rc);
        return -1;
    }
    return Pid;
}

// A pipe whose ends do not leak into other children.
bool MakePipe(int (&Fds)[2]) {
    // Both ends are close-on-exec; the child receives its end only through the dup2 in Spawn,
    // whose copy does not carry the flag.
    return ::pipe2(Fds, O_CLOEXEC) == 0;
}

// Feeds Input to a child's standard input on a thread of its own (a large input must not block
// the caller before the child reads).
std::thread FeedInput(int Fd, std::string Input) {
    // Input is moved into the lambda, so the thread owns its text; closing Fd at the end gives the
    // child end-of-file.
    return std::thread([Fd, Input = std::move(Input)] {
        // A child that ends without reading must not take this process down with SIGPIPE.
        sigset_t Pipe;
        sigemptyset(&Pipe);
        sigaddset(&Pipe, SIGPIPE);
        // Blocking SIGPIPE on this thread only makes a write to a pipe with no reader fail with
        // EPIPE instead, which ends the loop.
        pthread_sigmask(SIG_BLOCK, &Pipe, nullptr);
        std::size_t Done = 0;
        while (Done < Input.size()) {
            const ssize_t N = ::write(Fd, Input.data() + Done, Input.size() - Done);
            if (N < 0 && errno == EINTR) {
                continue;
            }
            // A write error or a zero-byte write stops feeding; whatever is left of Input is
            // dropped.
            if (N <= 0) {
                break;
            }
            Done += static_cast<std::size_t>(N);
        }
        ::close(Fd);
    });
}

} // namespace

TChildProcess::TChildProcess(TChildProcess&& Other) noexcept
    : FPid(Other.FPid), FStatus(Other.FStatus), FError(std::move(Other.FError)) {
    // The moved-from object no longer refers to the child, so it will neither signal nor wait on
    // it.
    Other.FPid = -1;
}

TChildProcess& TChildProcess::operator=(TChildProcess&& Other) noexcept {
    if (this != &Other) {
        // A child this object still owns and has not reaped is killed and waited for before it is
        // replaced.
        if (Started() && !FStatus) {
            Kill();
            Wait(std::chrono::milliseconds{-1});
        }
        FPid = Other.FPid;
        FStatus = Other.FStatus;
        FError = std::move(Other.FError);
        Other.FPid = -1;
    }
    return *this;
}

TChildProcess::~TChildProcess() {
    if (Started() && !FStatus) {
        Kill();
        Wait(std::chrono::milliseconds{-1});
    }
}

bool TChildProcess::Start(const TProcessOptions& Options) {
    int In[2] = {-1, -1};
    // An empty Input means no pipe at all: the child reads from /dev/null.
    const bool Feed = !Options.Input.empty();
    if (Feed && !MakePipe(In)) {
        FError = std::strerror(errno);
        return false;
    }
    FPid = Spawn(Options, -1, Feed ? In[0] : -1, FError);
    // FStatus is cleared on every outcome, so a reused object does not report the previous child's
    // result.
    FStatus.reset();
    if (Feed) {
        ::close(In[0]);
        if (FPid > 0) {
            FeedInput(In[1], Options.Input).detach();
        } else {
            ::close(In[1]);
        }
    }
    // On failure FError holds the reason set by pipe2 or Spawn.
    return FPid > 0;
}

bool TChildProcess::Signal(int Sig) noexcept {
    // A reaped child is never signalled, since its process id may already belong to another
    // process.
    return Started() && !FStatus && ::kill(FPid, Sig) == 0;
}

bool TChildProcess::Kill() noexcept {
    return Signal(SIGKILL);
}

// A negative Timeout uses one blocking waitpid; otherwise waitpid polls with WNOHANG every 5 ms
// until Deadline. A result, once obtained, is kept in FStatus and returned by later calls. A
// waitpid error other than EINTR is kept as -1. std::nullopt means the child was still running at
// the deadline.
std::optional<int> TChildProcess::Wait(std::chrono::milliseconds Timeout) {
    if (!Started() || FStatus) {
        return FStatus;
    }
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        int Status = 0;
        const pid_t R = ::waitpid(FPid, &Status, Timeout.count() < 0 ? 0 : WNOHANG);
        if (R == FPid) {
            FStatus = DecodeStatus(Status);
            return FStatus;
        }
        if (R < 0 && errno != EINTR) {
            FStatus = -1;
            return FStatus;
        }
        // A zero Timeout still makes one non-blocking check before returning std::nullopt.
        if (Timeout.count() >= 0 && std::chrono::steady_clock::now() >= Deadline) {
            return std::nullopt;
        }
        // After EINTR the loop retries at once without sleeping.
        if (R == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
    }
}

// Returns a default TProcessResult (Started false) when a pipe or the spawn fails. Otherwise
// Output collects standard output until the child closes it or Timeout elapses, and on timeout the
// child is killed with SIGKILL. The child is then reaped with a blocking waitpid and the feeder
// joined.
TProcessResult RunProcess(TProcessOptions Options, std::chrono::milliseconds Timeout) {
    TProcessResult Result;
    int Out[2];
    if (!MakePipe(Out)) {
        return Result;
    }
    int In[2] = {-1, -1};
    const bool Feed = !Options.Input.empty();
    if (Feed && !MakePipe(In)) {
        ::close(Out[0]);
        ::close(Out[1]);
        return Result;
    }
    std::string Error;
    const int Pid = Spawn(Options, Out[1], Feed ? In[0] : -1, Error);
    ::close(Out[1]);
    std::thread Feeder;
    if (Feed) {
        ::close(In[0]);
        if (Pid > 0) {
            Feeder = FeedInput(In[1], Options.Input);
        } else {
            ::close(In[1]);
        }
    }
    if (Pid <= 0) {
        ::close(Out[0]);
        return Result;
    }
    Result.Started = true;
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    char Buffer[8192];
    for (;;) {
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
            Deadline - std::chrono::steady_clock::now());
        // Left is recomputed each pass, so poll waits only for what remains; a Timeout of zero or
        // less kills the child before anything is read.
        if (Left.count() <= 0) {
            Result.TimedOut = true;
            ::kill(Pid, SIGKILL);
            break;
        }
        pollfd P{Out[0], POLLIN, 0};
        const int R = ::poll(&P, 1, static_cast<int>(Left.count()));
        if (R < 0 && errno == EINTR) {
            continue;
        }
        // R == 0 means poll's wait ran out; the next pass finds Left <= 0 and kills the child.
        if (R <= 0) {
            continue;
        }
        const ssize_t N = ::read(Out[0], Buffer, sizeof(Buffer));
        if (N < 0 && errno == EINTR) {
            continue;
        }
        // End-of-file means every holder of the write end has closed it, normally because the
        // child exited.
        if (N <= 0) {
            break;
        }
        Result.Output.append(Buffer, static_cast<std::size_t>(N));
    }
    ::close(Out[0]);
    int Status = 0;
    // After SIGKILL this wait returns promptly, and the status then decodes as 137.
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    Result.ExitStatus = DecodeStatus(Status);
    // The join comes after reaping: with the child gone, any pending feeder write fails with
    // EPIPE, so the thread can finish.
    if (Feeder.joinable()) {
        Feeder.join();
    }
    return Result;
}

} // namespace krx::platform
