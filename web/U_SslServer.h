#pragma once

#include "platform/Socket.h"
#include "web/U_HttpThread.h"
#include "web/U_InitSSL.h"
#include "web/U_WebServer.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

// The connection's byte channel once its handshake has succeeded: TLS over the plain
// transport it took over. Every wait for the peer keeps the time limit the reader passes.
class TsslTransport final : public krx::platform::TTransport {
public:
    TsslTransport(std::unique_ptr<krx::platform::TTransport> Raw,
                  std::unique_ptr<TsslConnection> TLS) noexcept;
    // Sends the TLS close notice, then closes the plain transport.
    ~TsslTransport() override;

    std::size_t RecvSome(char* Buffer, std::size_t Size,
                         std::chrono::milliseconds Timeout) override;
    bool SendAll(std::string_view Data) override;
    [[nodiscard]] krx::platform::TSocketHandle Handle() const noexcept override {
        return FRaw->Handle();
    }

private:
    std::unique_ptr<krx::platform::TTransport> FRaw; // outlives FTLS, which reads through it
    std::unique_ptr<TsslConnection> FTLS;
};

// The connection thread of the HTTPS server: the TLS handshake first, then, only when it
// succeeded, the exchange of the HTTP connection thread through the TLS channel. The handshake
// waits for the client at most ReadTimeout each time, as the request reads do.
class TsslThread : public ThttpThread {
public:
    using ThttpThread::ThttpThread;

    [[nodiscard]] const char* ClassName() const noexcept override { return "TsslThread"; }

    void Execute() override;

protected:
    // Configures the connection's TLS object and runs the server handshake; true on success.
    bool AcceptSSLConnection();
};

// The listener of the HTTPS server: writes the TLS material before it is set up, then listens
// as the HTTP listener does and hands every connection to a TsslThread.
class TsslDaemon : public ThttpDaemon {
public:
    TsslDaemon(const TDaemonSettings& Settings, TNotifyEvent OnConnect,
               const THttpTimeouts& Timeouts = DefaultHttpTimeouts());
    TsslDaemon(int Port, const TDaemonSettings* Settings, TNotifyEvent OnConnect,
               const THttpTimeouts& Timeouts = DefaultHttpTimeouts());
    // Stops the listener thread before this object's part is gone.
    ~TsslDaemon() override;

    [[nodiscard]] const char* ClassName() const noexcept override { return "TsslDaemon"; }

protected:
    void CreateConnectionThread(krx::platform::TSocket Socket) override;
};
