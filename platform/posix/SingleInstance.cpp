/*
 * Lets one process per key and user run, and passes the arguments of later starts to it. The first
 * start takes an exclusive flock on Folder/Key.lock and listens on the Unix socket
 * Folder/Key.sock. A later start finds the lock taken, connects to the socket, sends its arguments
 * as zero-terminated strings and waits for a one-byte acknowledgement. In the running process a
 * receiver thread serves one connection at a time, checks the peer's user, splits the data and
 * calls OnArguments on that thread. Shutdown wakes the receiver through a pipe and then removes
 * the socket before it releases the lock. The error text is shared between threads behind a mutex.
 */
#include "platform/SingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace krx::platform {

namespace {

// Owns one file descriptor.
class TFd {
public:
    TFd() = default;
    explicit TFd(int Fd) noexcept : FFd(Fd) {}
    TFd(TFd&& Other) noexcept : FFd(Other.Release()) {}
    // The self-move check stops Reset from closing the descriptor it is about to take over.
    TFd& operator=(TFd&& Other) noexcept {
        if (this != &Other) {
            Reset(Other.Release());
        }
        return *this;
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() { Reset(); }

    [[nodiscard]] int Get() const noexcept { return FFd; }
    [[nodiscard]] bool Valid() const noexcept { return FFd >= 0; }
    // Ownership passes to the caller, who must close the descriptor.
    int Release() noexcept {
        const int Fd = FFd;
        FFd = -1;
        return Fd;
    }
    // Reset closes any descriptor it holds and then adopts Fd; the default of -1 only closes.
    void Reset(int Fd = -1) noexcept {
        if (FFd >= 0) {
            ::close(FFd);
        }
        FFd = Fd;
    }

private:
    int FFd = -1;
};

// Builds "What: message", for example ("socket", EACCES) gives "socket: Permission denied".
std::string ErrnoText(std::string_view What, int Code) {
    std::string Text(What);
    Text += ": ";
    Text += std::strerror(Code);
    return Text;
}

// A folder only this user can enter: a real directory (no link), ours, nothing for others.
bool IsPrivateFolder(const std::string& Folder) {
    // lstat reports a symbolic link as itself, so a link to a directory fails S_ISDIR.
    struct stat St {};
    if (::lstat(Folder.c_str(), &St) != 0) {
        return false;
    }
    // No group or other permission bits may be set: 0700 passes, 0755 and 0710 fail.
    return S_ISDIR(St.st_mode) && St.st_uid == ::geteuid() && (St.st_mode & 077) == 0;
}

bool EnsurePrivateFolder(const std::string& Folder) {
    // An existing folder is accepted only if it passes the same check, so a folder made by another
    // user or with wider rights is refused.
    if (::mkdir(Folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    return IsPrivateFolder(Folder);
}

// Every character outside letters, digits, '.', '_' and '-' becomes '_', so "my app/1" gives
// "my_app_1" and no slash can lead out of the folder. An empty key, "." and ".." become
// "instance".
std::string SafeKey(std::string_view Key) {
    std::string Name;
    for (const char C : Key) {
        const bool Plain = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') ||
                           (C >= '0' && C <= '9') || C == '.' || C == '_' || C == '-';
        Name += Plain ? C : '_';
    }
    if (Name.empty() || Name == "." || Name == "..") {
        Name = "instance";
    }
    return Name;
}

bool FillAddress(const std::string& Path, sockaddr_un& Address) {
    Address = {};
    Address.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating zero, so a path exactly as long as sun_path
    // is rejected.
    if (Path.size() >= sizeof(Address.sun_path)) {
        return false;
    }
    std::memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
    return true;
}

// Waits for Fd to become readable; false on time-out or error.
bool WaitReadable(int Fd, std::chrono::milliseconds Timeout) {
    pollfd P{Fd, POLLIN, 0};
    for (;;) {
        // After EINTR the full timeout starts again, so the total wait can exceed Timeout.
        const int R = ::poll(&P, 1, static_cast<int>(Timeout.count()));
        if (R < 0 && errno == EINTR) {
            continue;
        }
        return R > 0;
    }
}

bool SendAll(int Fd, const std::string& Bytes) {
    std::size_t Sent = 0;
    while (Sent < Bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE failure instead of a SIGPIPE.
        const ssize_t N = ::send(Fd, Bytes.data() + Sent, Bytes.size() - Sent, MSG_NOSIGNAL);
        if (N < 0 && errno == EINTR) {
            continue;
        }
        // A send of zero bytes counts as failure so the loop cannot spin.
        if (N <= 0) {
            return false;
        }
        Sent += static_cast<std::size_t>(N);
    }
    return true;
}

// Serve sends this byte only after parsing the data, and HandOver accepts nothing else as success.
constexpr char AckByte = 'K';

} // namespace

struct TSingleInstance::TImpl {
    std::string Folder;
    std::string LockPath;
    std::string SockPath;
    // ReadTimeout bounds each single wait for data in Serve and for the acknowledgement in
    // HandOver. ConnectTimeout bounds the whole retry loop in Start.
    std::chrono::milliseconds ReadTimeout = DefaultInstanceReadTimeout;
    std::chrono::milliseconds ConnectTimeout = DefaultInstanceConnectTimeout;

    TFd Lock;   // held for the life of the running instance
    TFd Listen; // the receiver's socket
    // StopReceiving writes to WakeWrite to end the receiver's poll.
    TFd WakeRead, WakeWrite;
    std::thread Receiver;
    TArgumentsHandler OnArguments;
    // Running is set only after BecomeRunning succeeds, and Stop removes the socket file only in
    // that case.
    bool Running = false;
    mutable std::mutex ErrorLock; // guards Error; main thread and the receiver
    std::string Error;

    void SetError(std::string Text) {
        std::lock_guard Guard(ErrorLock);
        Error = std::move(Text);
    }

    bool BecomeRunning() {
        ::unlink(SockPath.c_str()); // whatever a dead instance left behind
        sockaddr_un Address{};
        if (!FillAddress(SockPath, Address)) {
            SetError("Instance socket path too long: " + SockPath);
            return false;
        }
        TFd Sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!Sock.Valid()) {
            SetError(ErrnoText("socket", errno));
            return false;
        }
        if (::bind(Sock.Get(), reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) != 0 ||
            ::listen(Sock.Get(), 16) != 0) {
            SetError(ErrnoText("Instance socket " + SockPath, errno));
            return false;
        }
        int Pipe[2];
        // The pipe is non-blocking so StopReceiving's write never waits. On failure Sock closes
        // itself and the bound file is removed.
        if (::pipe2(Pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            SetError(ErrnoText("pipe", errno));
            ::unlink(SockPath.c_str());
            return false;
        }
        WakeRead.Reset(Pipe[0]);
        WakeWrite.Reset(Pipe[1]);
        // The descriptors are in place before the thread starts, because Receive reads them
        // without synchronisation.
        Listen = std::move(Sock);
        Running = true;
        // The thread uses this TImpl, so StopReceiving must join it before TImpl is destroyed; the
        // destructor's Stop does that.
        Receiver = std::thread([this] { Receive(); });
        return true;
    }

    // The receiver thread: one later start after the other.
    void Receive() noexcept {
        for (;;) {
            pollfd P[2] = {{Listen.Get(), POLLIN, 0}, {WakeRead.Get(), POLLIN, 0}};
            const int R = ::poll(P, 2, -1);
            if (R < 0) {
                if (errno == EINTR) {
                    continue;
                }
                SetError(ErrnoText("Instance receiver", errno));
                return;
            }
            // Any event on the wake pipe ends the loop, even when a connection is also waiting.
            if (P[1].revents != 0) {
                return;
            }
            if ((P[0].revents & POLLIN) != 0) {
                // Connections are served one after another on this thread, so a slow peer holds up
                // later ones.
                TFd Peer(::accept4(Listen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (Peer.Valid()) {
                    Serve(Peer.Get());
                }
            }
        }
    }

    void Serve(int Peer) noexcept {
        try {
            ucred Cred{};
            socklen_t Len = sizeof(Cred);
            // SO_PEERCRED gives the user of the process that connected; other users are closed
            // without an acknowledgement.
            if (::getsockopt(Peer, SOL_SOCKET, SO_PEERCRED, &Cred, &Len) != 0 ||
                Cred.uid != ::geteuid()) {
                return; // only this user's own later starts are heard
            }
            std::string Data;
            char Buffer[4096];
            for (;;) {
                // Each wait is bounded by ReadTimeout, but the total is not: a peer that keeps
                // sending within that time keeps the receiver busy.
                if (!WaitReadable(Peer, ReadTimeout)) {
                    return;
                }
                const ssize_t N = ::recv(Peer, Buffer, sizeof(Buffer), 0);
                if (N < 0 && errno == EINTR) {
                    continue;
                }
                if (N < 0) {
                    return;
                }
                // Zero bytes means the sender's SHUT_WR, the end of the arguments.
                if (N == 0) {
                    break;
                }
                Data.append(Buffer, static_cast<std::size_t>(N));
                // Above MaxHandedOverBytes the connection is dropped without an acknowledgement,
                // so the sender reports failure.
                if (Data.size() > MaxHandedOverBytes) {
                    return;
                }
            }
            // Every argument ends with a zero byte; anything else is not one of ours.
            if (!Data.empty() && Data.back() != '\0') {
                return;
            }
            std::vector<std::string> Arguments;
            // Splits at each zero byte, for example "a\0b\0" gives ["a", "b"] and "\0" gives [""].
            // Empty data gives no arguments but is still acknowledged.
            std::size_t Start = 0;
            while (Start < Data.size()) {
                const std::size_t End = Data.find('\0', Start);
                Arguments.emplace_back(Data.substr(Start, End - Start));
                Start = End + 1;
            }
            // The acknowledgement goes out before the callback runs, so success at the sender
            // means received, not handled.
            SendAll(Peer, std::string(1, AckByte));
            if (OnArguments) {
                OnArguments(std::move(Arguments));
            }
        } catch (...) {
            // A broken hand-over must not end the receiver.
        }
    }

    // Hands the arguments to the running instance; waits for its acknowledgement.
    bool HandOver(const std::vector<std::string>& Arguments) {
        sockaddr_un Address{};
        // A failed connect leaves no error text, so Start simply tries again until its deadline.
        if (!FillAddress(SockPath, Address)) {
            SetError("Instance socket path too long: " + SockPath);
            return false;
        }
        TFd Sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!Sock.Valid() || ::connect(Sock.Get(), reinterpret_cast<const sockaddr*>(&Address),
                                       sizeof(Address)) != 0) {
            return false;
        }
        std::string Data;
        for (const auto& A : Arguments) {
            Data += A;
            Data += '\0';
        }
        // SHUT_WR ends the data stream; Serve reads until it sees that end.
        if (!SendAll(Sock.Get(), Data) || ::shutdown(Sock.Get(), SHUT_WR) != 0) {
            SetError(ErrnoText("Hand-over", errno));
            return false;
        }
        char Ack = 0;
        if (!WaitReadable(Sock.Get(), ReadTimeout) || ::recv(Sock.Get(), &Ack, 1, 0) != 1 ||
            Ack != AckByte) {
            SetError("The running instance did not acknowledge the hand-over");
            return false;
        }
        return true;
    }
};

TSingleInstance::TSingleInstance(std::string_view Key, std::string_view Folder)
    : FImpl(std::make_unique<TImpl>()) {
    // DefaultFolder may return an empty string. The paths then stay empty and Start fails.
    FImpl->Folder = Folder.empty() ? DefaultFolder() : std::string(Folder);
    const std::string Name = SafeKey(Key);
    if (!FImpl->Folder.empty()) {
        // For example, key "app" in "/run/user/1000" gives "/run/user/1000/app.lock" and
        // "/run/user/1000/app.sock".
        FImpl->LockPath = FImpl->Folder + "/" + Name + ".lock";
        FImpl->SockPath = FImpl->Folder + "/" + Name + ".sock";
    }
}

TSingleInstance::~TSingleInstance() {
    Stop();
}

void TSingleInstance::SetTimeouts(std::chrono::milliseconds Read,
                                  std::chrono::milliseconds Connect) noexcept {
    // Start reads ConnectTimeout once, when it begins, so both values must be set before Start to
    // apply to it.
    FImpl->ReadTimeout = Read;
    FImpl->ConnectTimeout = Connect;
}

std::string TSingleInstance::DefaultFolder() {
    // XDG_RUNTIME_DIR is used only if it is a private folder of this user; otherwise the code
    // falls back to a folder of its own.
    if (const char* Runtime = std::getenv("XDG_RUNTIME_DIR"); Runtime != nullptr && *Runtime) {
        if (IsPrivateFolder(Runtime)) {
            return Runtime;
        }
    }
    const char* Tmp = std::getenv("TMPDIR");
    std::string Base = (Tmp != nullptr && *Tmp) ? Tmp : "/tmp";
    // With TMPDIR unset and euid 1000 this gives "/tmp/krx-1000", created with mode 0700 if it is
    // missing.
    std::string Folder = Base + "/krx-" + std::to_string(::geteuid());
    return EnsurePrivateFolder(Folder) ? Folder : std::string();
}

TSingleInstance::TStartResult TSingleInstance::Start(const std::vector<std::string>& Arguments,
                                                     TArgumentsHandler OnArguments) {
    TImpl& I = *FImpl;
    // The folder is checked again here, because it may have changed since construction.
    if (I.Folder.empty() || !EnsurePrivateFolder(I.Folder)) {
        I.SetError("No private folder for the instance lock (" + I.Folder + ")");
        return TStartResult::sirFailed;
    }
    I.OnArguments = std::move(OnArguments);
    // O_NOFOLLOW refuses a link at the lock path. The lock file is never deleted, so every start
    // locks the same file.
    TFd Lock(::open(I.LockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!Lock.Valid()) {
        I.SetError(ErrnoText("Instance lock " + I.LockPath, errno));
        return TStartResult::sirFailed;
    }
    using Clock = std::chrono::steady_clock;
    const auto Deadline = Clock::now() + I.ConnectTimeout;
    for (;;) {
        // LOCK_NB keeps this from blocking. The flock is released when the descriptor closes, also
        // when the process dies, which frees the key after a crash.
        if (::flock(Lock.Get(), LOCK_EX | LOCK_NB) == 0) {
            I.Lock = std::move(Lock);
            // If BecomeRunning fails, the lock stays held in I.Lock until Stop.
            return I.BecomeRunning() ? TStartResult::sirRunning : TStartResult::sirFailed;
        }
        // EINTR is treated like a held lock and goes on to a hand-over.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            I.SetError(ErrnoText("Instance lock " + I.LockPath, errno));
            return TStartResult::sirFailed;
        }
        if (I.HandOver(Arguments)) {
            return TStartResult::sirHandedOver;
        }
        // The running instance has the lock but no socket yet (it is starting), or it just
        // ended: look again until the wait is over.
        if (Clock::now() >= Deadline) {
            // A more specific error from HandOver, such as a missing acknowledgement, is kept
            // rather than overwritten.
            if (ErrorText().empty()) {
                I.SetError("The running instance does not answer on " + I.SockPath);
            }
            return TStartResult::sirOtherFailed;
        }
        // Tries are 50 ms apart, so a 1000 ms ConnectTimeout allows about 20 of them.
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
}

// Can be called on its own to stop receiving while the lock is still held.
void TSingleInstance::StopReceiving() noexcept {
    TImpl& I = *FImpl;
    if (I.Receiver.joinable()) {
        // Any byte does, because the receiver only checks that the pipe has an event.
        const char Byte = 1;
        [[maybe_unused]] const auto Ignored = ::write(I.WakeWrite.Get(), &Byte, 1);
        I.Receiver.join();
    }
    // Closed but not removed: a later start is refused at connect and keeps waiting for the
    // lock instead of handing its arguments to an instance on its way out.
    I.Listen.Reset();
    // The wake pipe is closed only after the join, so the receiver never polls a closed
    // descriptor.
    I.WakeRead.Reset();
    I.WakeWrite.Reset();
}

void TSingleInstance::Stop() noexcept {
    TImpl& I = *FImpl;
    // Order matters: stop the receiver, then remove the socket, then release the lock.
    StopReceiving();
    if (I.Running) {
        // Removed while the lock is still held, so it is never a newer instance's socket.
        ::unlink(I.SockPath.c_str());
        I.Running = false;
    }
    // Releasing the lock last lets the next start's flock succeed only after the socket file is
    // gone.
    I.Lock.Reset();
}

std::string TSingleInstance::SocketPath() const {
    return FImpl->SockPath;
}

std::string TSingleInstance::ErrorText() const {
    // The text is returned as a copy taken under the mutex, because the receiver thread may set it
    // at any time.
    std::lock_guard Guard(FImpl->ErrorLock);
    return FImpl->Error;
}

} // namespace krx::platform
