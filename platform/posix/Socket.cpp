/*
 * Implements the platform socket layer on POSIX for TCP over IPv4, keeping the file descriptor
 * itself in TSocketHandle. Every wait goes through poll and restarts after EINTR with the time
 * that is left. TTcpTransport reports failures through SetLastError and returns 0 or false.
 * TListenSocket records errno and its text through Fail and Succeed, and is used as Create,
 * optional SetLinger, Bind, Listen, then CanRead and Accept. ConnectTcp resolves the host and
 * makes a blocking connect.
 */
#include "platform/Socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krx::platform {

namespace {

int AsFd(TSocketHandle Handle) noexcept {
    return static_cast<int>(Handle);
}

// A negative timeout means wait forever (-1); larger values are clamped, so 3000000000 ms becomes
// INT_MAX.
int TimeoutToPoll(std::chrono::milliseconds Timeout) noexcept {
    if (Timeout.count() < 0) {
        return -1;
    }
    return Timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(Timeout.count());
}

// poll restarted after a signal, with the time left.
TWaitResult WaitFor(TSocketHandle Handle, short Events, std::chrono::milliseconds Timeout,
                    int& ErrorCode) noexcept {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so each restart after EINTR subtracts the time already spent.
    const auto deadline = Clock::now() + Timeout;
    for (;;) {
        pollfd p{AsFd(Handle), Events, 0};
        const int r = ::poll(&p, 1, TimeoutToPoll(Timeout));
        if (r > 0) {
            // POLLNVAL means the descriptor is not open, which is reported as EBADF.
            if ((p.revents & POLLNVAL) != 0) {
                ErrorCode = EBADF;
                return TWaitResult::wrFailed;
            }
            // POLLERR / POLLHUP count as ready: the following call reports what happened.
            ErrorCode = 0;
            return TWaitResult::wrReady;
        }
        if (r == 0) {
            ErrorCode = ETIMEDOUT;
            return TWaitResult::wrTimedOut;
        }
        if (errno != EINTR) {
            ErrorCode = errno;
            return TWaitResult::wrFailed;
        }
        // For example, a 1000 ms wait interrupted after 300 ms polls again for about 700 ms; a
        // negative timeout stays infinite.
        if (Timeout.count() >= 0) {
            Timeout = std::max(
                std::chrono::milliseconds(0),
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        }
    }
}

// Only the first IPv4 result is used. EAI_SYSTEM reports errno, and every other resolver failure
// becomes EADDRNOTAVAIL.
bool ResolveIPv4(std::string_view Host, in_addr& Address, int& ErrorCode) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string name(Host);
    const int r = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (r != 0 || list == nullptr) {
        ErrorCode = r == EAI_SYSTEM ? errno : EADDRNOTAVAIL;
        return false;
    }
    Address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
    ::freeaddrinfo(list);
    return true;
}

} // namespace

int SocketTimeoutErrorCode() noexcept {
    return ETIMEDOUT;
}
// RecvSome stores this code when the peer has closed the connection; WaitFor stores the timeout
// code when its wait runs out.
int SocketClosedErrorCode() noexcept {
    return ECONNRESET;
}

std::string SocketErrorText(int Code) {
    char buffer[256] = {};
    // The GNU variant may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(Code, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string();
}

TSocket& TSocket::operator=(TSocket&& Other) noexcept {
    if (this != &Other) {
        // The socket held so far is closed first, so assigning over it does not leak its
        // descriptor.
        Close();
        FHandle = Other.Release();
    }
    return *this;
}

TSocketHandle TSocket::Release() noexcept {
    const TSocketHandle h = FHandle;
    FHandle = InvalidSocketHandle;
    return h;
}

void TSocket::Close() noexcept {
    if (FHandle != InvalidSocketHandle) {
        ::close(AsFd(FHandle));
        FHandle = InvalidSocketHandle;
    }
}

// Ends both directions but keeps the descriptor open; Close is still needed.
void ShutdownSocket(TSocketHandle Handle) noexcept {
    if (Handle != InvalidSocketHandle) {
        ::shutdown(AsFd(Handle), SHUT_RDWR);
    }
}

TWaitResult WaitReadable(TSocketHandle Handle, std::chrono::milliseconds Timeout,
                         int& ErrorCode) noexcept {
    return WaitFor(Handle, POLLIN, Timeout, ErrorCode);
}

TWaitResult WaitWritable(TSocketHandle Handle, std::chrono::milliseconds Timeout,
                         int& ErrorCode) noexcept {
    return WaitFor(Handle, POLLOUT, Timeout, ErrorCode);
}

std::size_t TTcpTransport::RecvSome(char* Buffer, std::size_t Size,
                                    std::chrono::milliseconds Timeout) {
    // A zero size returns 0 without waiting and without changing the last error.
    if (Size == 0) {
        return 0;
    }
    int code = 0;
    if (WaitReadable(Handle(), Timeout, code) != TWaitResult::wrReady) {
        SetLastError(code);
        // Every failure returns 0, whether it is a time-out (ETIMEDOUT), a closed peer
        // (ECONNRESET) or another error; callers tell them apart by the last error.
        return 0;
    }
    for (;;) {
        const ssize_t n = ::recv(AsFd(Handle()), Buffer, Size, 0);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            SetLastError(SocketClosedErrorCode());
            return 0;
        }
        if (errno != EINTR) {
            SetLastError(errno);
            return 0;
        }
    }
}

bool TTcpTransport::SendAll(std::string_view Data) {
    // Partial sends are repeated until all data is gone. There is no time limit, so the call
    // blocks while the send buffer is full.
    while (!Data.empty()) {
        // No SIGPIPE for a peer that went away: the error comes back as EPIPE instead.
        const ssize_t n = ::send(AsFd(Handle()), Data.data(), Data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastError(errno);
            return false;
        }
        Data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Fail always returns false so callers can write "return Fail(...)".
bool TListenSocket::Fail(int Code) {
    FLastError = Code;
    FLastErrorText = SocketErrorText(Code);
    return false;
}

void TListenSocket::Succeed() noexcept {
    FLastError = 0;
    FLastErrorText.clear();
}

bool TListenSocket::Create() {
    // Closing first keeps a repeated Create from leaking the old descriptor.
    FSocket.Close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return Fail(errno);
    }
    FSocket = TSocket(fd);
    // Lets a restarted server bind its port while connections of the previous one sit in
    // TIME_WAIT; on this system it never lets two sockets listen on one port.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return Fail(errno);
    }
    Succeed();
    return true;
}

bool TListenSocket::SetLinger(bool Enable, std::chrono::milliseconds Time) {
    linger l{};
    l.l_onoff = Enable ? 1 : 0;
    // The time is rounded up to whole seconds: 1500 ms gives 2, 1 ms gives 1, 0 gives 0.
    l.l_linger = static_cast<int>((Time.count() + 999) / 1000);
    if (::setsockopt(AsFd(FSocket.Handle()), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
        return Fail(errno);
    }
    Succeed();
    return true;
}

bool TListenSocket::Bind(std::string_view Host, std::string_view Port) {
    int port = 0;
    for (const char c : Port) {
        // The range check runs before each multiplication, so "655360" fails at its sixth
        // character instead of overflowing.
        if (c < '0' || c > '9' || port > 65535) {
            return Fail(EINVAL);
        }
        port = port * 10 + (c - '0');
    }
    // An empty port and, for example, "99999" are rejected. "0" is accepted, lets the system pick
    // the port, and LocalPort then reads it back.
    if (Port.empty() || port > 65535) {
        return Fail(EINVAL);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    int code = 0;
    if (!ResolveIPv4(Host, address.sin_addr, code)) {
        return Fail(code);
    }
    if (::bind(AsFd(FSocket.Handle()), reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != 0) {
        return Fail(errno);
    }
    Succeed();
    return true;
}

bool TListenSocket::Listen() {
    // SOMAXCONN asks for the largest backlog the system allows.
    if (::listen(AsFd(FSocket.Handle()), SOMAXCONN) != 0) {
        return Fail(errno);
    }
    Succeed();
    return true;
}

bool TListenSocket::CanRead(std::chrono::milliseconds Timeout) {
    int code = 0;
    if (WaitReadable(FSocket.Handle(), Timeout, code) != TWaitResult::wrReady) {
        // On a time-out Fail records ETIMEDOUT, so the caller can tell it from a real error.
        return Fail(code);
    }
    Succeed();
    return true;
}

TSocket TListenSocket::Accept() {
    for (;;) {
        const int fd = ::accept4(AsFd(FSocket.Handle()), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            Succeed();
            return TSocket(fd);
        }
        // EINTR is retried. Any other error returns an invalid TSocket with the code recorded.
        if (errno != EINTR) {
            Fail(errno);
            return TSocket();
        }
    }
}

int TListenSocket::LocalPort() const noexcept {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (!FSocket.Valid() ||
        ::getsockname(AsFd(FSocket.Handle()), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // Returns 0 for an invalid or unbound socket.
        return 0;
    }
    return ntohs(address.sin_port);
}

TSocket ConnectTcp(std::string_view Host, int Port, int& ErrorCode) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port));
    if (!ResolveIPv4(Host, address.sin_addr, ErrorCode)) {
        return TSocket();
    }
    // The connect blocks, with no time limit.
    TSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!s.Valid()) {
        ErrorCode = errno;
        return TSocket();
    }
    if (::connect(AsFd(s.Handle()), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
        if (errno != EINTR) {
            ErrorCode = errno;
            return TSocket();
        }
        // Interrupted: the connection goes on in the background; wait for its outcome.
        int code = 0;
        socklen_t size = sizeof code;
        // The wait has no limit; SO_ERROR then gives the outcome of the connection.
        if (WaitFor(s.Handle(), POLLOUT, std::chrono::milliseconds(-1), ErrorCode) !=
                TWaitResult::wrReady ||
            ::getsockopt(AsFd(s.Handle()), SOL_SOCKET, SO_ERROR, &code, &size) != 0 || code != 0) {
            ErrorCode = code != 0 ? code : errno;
            return TSocket();
        }
    }
    ErrorCode = 0;
    return s;
}

bool CreateSocketPair(TSocket& First, TSocket& Second, int& ErrorCode) {
    int fds[2] = {-1, -1};
    // On failure First and Second are left unchanged.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ErrorCode = errno;
        return false;
    }
    // Move-assigning closes any sockets First and Second held before.
    First = TSocket(fds[0]);
    Second = TSocket(fds[1]);
    ErrorCode = 0;
    return true;
}

} // namespace krx::platform
