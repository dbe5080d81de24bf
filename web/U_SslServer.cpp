/*
 * Serves HTTPS on top of the HTTP listener and connection thread. Each TsslDaemon constructor
 * routes one argument through PreparedFirst, so PrepareSSLData runs before the ThttpDaemon base is
 * built. Every accepted socket goes to a TsslThread, whose AcceptSSLConnection takes the plain
 * transport out of Sock. On success it puts back a TsslTransport wrapping that transport and the
 * TLS object; on failure it puts back the plain transport. Only after a successful handshake does
 * the inherited HTTP exchange run, reading and writing through Sock's transport.
 */
#include "web/U_SslServer.h"

#include "logging/U_LogFile.h"

#include <string>
#include <utility>

namespace {

constexpr std::string_view CategoryServer = "Server";

// The material is written before the listener exists, so that the first connection finds it.
template <class T> T&& PreparedFirst(T&& Argument) {
    PrepareSSLData(nullptr);
    // The argument is passed on unchanged; the helper exists only so the preparation runs while
    // the base constructor's arguments are evaluated.
    return std::forward<T>(Argument);
}

} // namespace

// ---- TsslTransport -------------------------------------------------------------------------

TsslTransport::TsslTransport(std::unique_ptr<krx::platform::TTransport> Raw,
                             std::unique_ptr<TsslConnection> TLS) noexcept
    : FRaw(std::move(Raw)), FTLS(std::move(TLS)) {}

TsslTransport::~TsslTransport() {
    // The close notice goes out through FRaw, which is still alive here; FTLS is released before
    // FRaw is destroyed with the members.
    FTLS->Shutdown();
    FTLS.reset();
}

std::size_t TsslTransport::RecvSome(char* Buffer, std::size_t Size,
                                    std::chrono::milliseconds Timeout) {
    const std::size_t got = FTLS->RecvSome(Buffer, Size, Timeout);
    // Zero bytes for a non-empty buffer means nothing arrived, and the TLS error is copied; a
    // zero-size request leaves the error state as it was.
    if (got == 0 && Size > 0) {
        SetLastError(FTLS->LastError(), FTLS->LastErrorDesc());
    }
    return got;
}

bool TsslTransport::SendAll(std::string_view Data) {
    if (FTLS->SendAll(Data)) {
        return true;
    }
    SetLastError(FTLS->LastError(), FTLS->LastErrorDesc());
    return false;
}

// ---- TsslThread ----------------------------------------------------------------------------

bool TsslThread::AcceptSSLConnection() {
    WriteLog(this, "Accepting SSL connection ...", 2, CategoryServer);
    auto tls = std::make_unique<TsslConnection>();
    InitSSLConnection(*tls);
    // From here every path must give Sock either this transport or a wrapper of it.
    std::unique_ptr<krx::platform::TTransport> raw = Sock.TakeTransport();
    try {
        // A true result with an error still set also counts as a failed handshake.
        const bool accepted = tls->Accept(*raw, ReadTimeout) && tls->LastError() == 0;
        if (!accepted) {
            WriteLog(this,
                     "Error while accepting SSL connection (" + std::to_string(tls->LastError()) +
                         ")",
                     0, CategoryServer, tls->LastErrorDesc());
            Sock.SetTransport(std::move(raw));
            return false;
        }
        Sock.SetTransport(std::make_unique<TsslTransport>(std::move(raw), std::move(tls)));
        return true;
    } catch (const std::exception& E) {
        WriteLogException(this, "Accepting SSL connection", E, CategoryServer);
        // Null if the transport was already handed over before the exception.
        if (raw) {
            Sock.SetTransport(std::move(raw));
        }
        return false;
    }
}

void TsslThread::Execute() {
    bool accepted = false;
    try {
        accepted = AcceptSSLConnection();
    } catch (const std::exception& E) {
        WriteLogException(this, "TsslThread.Execute", E, CategoryServer);
    }
    // A failed handshake ends the thread before it enters ServerThreads: no HTTP exchange.
    if (accepted) {
        // Sock now holds the TsslTransport, so the HTTP exchange is encrypted.
        ThttpThread::Execute();
    }
}

// ---- TsslDaemon ----------------------------------------------------------------------------

TsslDaemon::TsslDaemon(const TDaemonSettings& DaemonSettings, TNotifyEvent OnConnect,
                       const THttpTimeouts& Timeouts)
    : ThttpDaemon(PreparedFirst(DaemonSettings), std::move(OnConnect), Timeouts) {}

TsslDaemon::TsslDaemon(int Port, const TDaemonSettings* DaemonSettings, TNotifyEvent OnConnect,
                       const THttpTimeouts& Timeouts)
    : ThttpDaemon(PreparedFirst(Port), DaemonSettings, std::move(OnConnect), Timeouts) {}

TsslDaemon::~TsslDaemon() {
    Stop();
}

void TsslDaemon::CreateConnectionThread(krx::platform::TSocket Socket) {
    ThttpThread::Start(
        std::make_shared<TsslThread>(std::move(Socket), Settings, Timeouts().ReadTimeout));
}
