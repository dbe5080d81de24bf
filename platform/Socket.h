#pragma once

// TCP sockets for the local web server: an owning descriptor, waits with a time limit, the byte
// channel of one connection (TTransport, the seam where TLS plugs in) and the listening socket.
// Free of OS types; platform/posix/Socket.cpp holds the implementation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace krx::platform {

// An OS socket handle as the core passes it around (a descriptor on POSIX, a SOCKET on Windows).
using TSocketHandle = std::intptr_t;
inline constexpr TSocketHandle InvalidSocketHandle = -1;

// The OS error codes the layer reports for the two failures that are not an OS call's own: a
// wait that ran out, and a peer that closed the connection. 0 always means "no error".
[[nodiscard]] int SocketTimeoutErrorCode() noexcept;
[[nodiscard]] int SocketClosedErrorCode() noexcept;
// The system's description of a socket error code.
[[nodiscard]] std::string SocketErrorText(int Code);

// Owns one socket descriptor and closes it on destruction. Move-only.
class TSocket {
public:
    TSocket() noexcept = default;
    explicit TSocket(TSocketHandle Handle) noexcept : FHandle(Handle) {}
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
    TSocket(TSocket&& Other) noexcept : FHandle(Other.Release()) {}
    TSocket& operator=(TSocket&& Other) noexcept;
    ~TSocket() { Close(); }

    [[nodiscard]] TSocketHandle Handle() const noexcept { return FHandle; }
    [[nodiscard]] bool Valid() const noexcept { return FHandle != InvalidSocketHandle; }
    // Gives up ownership without closing.
    TSocketHandle Release() noexcept;
    void Close() noexcept;

private:
    TSocketHandle FHandle = InvalidSocketHandle;
};

// Ends both directions of a connection without closing its descriptor, so that a thread blocked
// in a wait or a send on it returns at once. Safe to call from another thread while the owner
// still holds the descriptor open.
void ShutdownSocket(TSocketHandle Handle) noexcept;

enum class TWaitResult { wrReady, wrTimedOut, wrFailed };

// Waits at most Timeout until the socket has data to read (or the peer closed it), or until it
// can take more data to send. On wrFailed, ErrorCode holds the OS error; on wrTimedOut it holds
// SocketTimeoutErrorCode().
[[nodiscard]] TWaitResult WaitReadable(TSocketHandle Handle, std::chrono::milliseconds Timeout,
                                       int& ErrorCode) noexcept;
[[nodiscard]] TWaitResult WaitWritable(TSocketHandle Handle, std::chrono::milliseconds Timeout,
                                       int& ErrorCode) noexcept;

// The byte channel of one connection: plain TCP here, TLS over the same descriptor in the secure
// server. One thread uses a transport at a time; only ShutdownSocket(Handle()) may come from
// another thread.
class TTransport {
public:
    TTransport() = default;
    TTransport(const TTransport&) = delete;
    TTransport& operator=(const TTransport&) = delete;
    virtual ~TTransport() = default;

    // Receives between 1 and Size bytes into Buffer, waiting at most Timeout for the first of
    // them. Returns the count; 0 when nothing came (time-out, the peer closed, an error), with
    // LastError() set. Size 0 returns 0 and sets no error.
    virtual std::size_t RecvSome(char* Buffer, std::size_t Size,
                                 std::chrono::milliseconds Timeout) = 0;
    // Sends all of Data; blocks without a time limit of its own. False on error, with
    // LastError() set.
    virtual bool SendAll(std::string_view Data) = 0;
    // The descriptor underneath.
    [[nodiscard]] virtual TSocketHandle Handle() const noexcept = 0;

    // The error of the last failed call (0 = none) and its description. A successful call does
    // not clear it; ClearLastError() does.
    [[nodiscard]] int LastError() const noexcept { return FLastError; }
    [[nodiscard]] const std::string& LastErrorText() const noexcept { return FLastErrorText; }
    void ClearLastError() noexcept {
        FLastError = 0;
        FLastErrorText.clear();
    }

protected:
    void SetLastError(int Code, std::string Text) {
        FLastError = Code;
        FLastErrorText = std::move(Text);
    }
    void SetLastError(int Code) { SetLastError(Code, SocketErrorText(Code)); }

private:
    int FLastError = 0;
    std::string FLastErrorText;
};

// Plain TCP over an owned, connected socket.
class TTcpTransport final : public TTransport {
public:
    explicit TTcpTransport(TSocket Socket) noexcept : FSocket(std::move(Socket)) {}

    std::size_t RecvSome(char* Buffer, std::size_t Size,
                         std::chrono::milliseconds Timeout) override;
    bool SendAll(std::string_view Data) override;
    [[nodiscard]] TSocketHandle Handle() const noexcept override { return FSocket.Handle(); }

private:
    TSocket FSocket;
};

// The listening socket of a server: IPv4, TCP. Every call reports success as a Boolean and
// leaves the OS error in LastError() / LastErrorText().
class TListenSocket {
public:
    // Creates the socket (closing one created before).
    bool Create();
    // Lingering on close: Enable with the given time (whole seconds, rounded up), or off.
    bool SetLinger(bool Enable, std::chrono::milliseconds Time);
    // Binds to Host (resolved to its first IPv4 address; "localhost" gives the loopback address)
    // and Port, given as decimal text; "0" lets the system choose a free port.
    bool Bind(std::string_view Host, std::string_view Port);
    // Listens with the largest backlog the system allows.
    bool Listen();
    // Waits at most Timeout for a pending connection; false on time-out or error.
    bool CanRead(std::chrono::milliseconds Timeout);
    // Accepts one pending connection; an invalid socket on failure.
    TSocket Accept();
    // The port the socket is bound to, 0 when it is not bound.
    [[nodiscard]] int LocalPort() const noexcept;
    void Close() noexcept { FSocket.Close(); }

    [[nodiscard]] TSocketHandle Handle() const noexcept { return FSocket.Handle(); }
    [[nodiscard]] int LastError() const noexcept { return FLastError; }
    [[nodiscard]] const std::string& LastErrorText() const noexcept { return FLastErrorText; }

private:
    bool Fail(int Code);
    void Succeed() noexcept;

    TSocket FSocket;
    int FLastError = 0;
    std::string FLastErrorText;
};

// Opens a TCP connection to Host:Port (IPv4) with blocking I/O; an invalid socket on failure,
// with ErrorCode set. Used by tools and tests that talk to the server.
[[nodiscard]] TSocket ConnectTcp(std::string_view Host, int Port, int& ErrorCode);

// A connected pair of local stream sockets (tests and fuzzing drive the exchange through them).
bool CreateSocketPair(TSocket& First, TSocket& Second, int& ErrorCode);

} // namespace krx::platform
