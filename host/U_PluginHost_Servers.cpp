// Server control and status of the plug-in host: starting and stopping both listeners, the port
// publication, the time of the last connection, the status text and the status page.

#include "host/U_PluginHost.h"

#include "localstorage/U_LocalStorage.h"
#include "logging/U_LogFile.h"
#include "support/U_MainThread.h"
#include "support/ZRDateTime.h"
#include "support/ZRSysInfo.h"
#include "web/U_NetDiagnostics.h"
#include "web/U_RequestDispatch.h"
#include "web/U_SslServer.h"
#include "web/U_WebServer.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

constexpr std::string_view Category = "PluginHost";
constexpr std::uint8_t LogProgress = 2;

// Shown on the status page (and as the program's title).
constexpr std::string_view ApplicationTitle = "KRX Plugin Host";

// How long a start waits for a new listener to bind and listen.
constexpr std::chrono::milliseconds ListenerReadyWait{5000};

std::string Format(const char* Pattern, const std::string& A, const std::string& B) {
    const int Size = std::snprintf(nullptr, 0, Pattern, A.c_str(), B.c_str());
    std::string Text(static_cast<std::size_t>(Size) + 1, '\0');
    std::snprintf(Text.data(), Text.size(), Pattern, A.c_str(), B.c_str());
    Text.resize(static_cast<std::size_t>(Size));
    return Text;
}

// Appends Line, with a CR LF in front unless Text is still empty.
void AddLine(std::string& Text, std::string_view Line) {
    if (!Text.empty()) {
        Text += "\r\n";
    }
    Text += Line;
}

// Stops one listener and releases it. The listener's stop keeps serving the main thread's
// queued calls while it waits, so a connection thread waiting for the main thread (a question
// to the user) cannot block it. The field is empty afterwards, also when the stop failed.
template <class TDaemon> void StopServer(std::unique_ptr<TDaemon>& Server) {
    std::unique_ptr<TDaemon> Doomed = std::move(Server);
    if (Doomed) {
        Doomed->Stop();
    }
}

} // namespace

// The two listeners. The fields change on the main thread only, under Lock; connection threads
// read them under Lock for the status.
struct TPluginHost::TServers {
    mutable std::mutex Lock;
    std::unique_ptr<ThttpDaemon> Http; // on Settings.Server_RPC
    std::unique_ptr<TsslDaemon> Https; // on Settings.Server_SSL

    ~TServers() {
        // A host destroyed with running servers: the HTTPS listener goes first, as in a stop.
        try {
            std::unique_ptr<TsslDaemon> HttpsServer;
            std::unique_ptr<ThttpDaemon> HttpServer;
            {
                std::lock_guard Guard(Lock);
                HttpsServer = std::move(Https);
                HttpServer = std::move(Http);
            }
            StopServer(HttpsServer);
            StopServer(HttpServer);
        } catch (...) {
            // Destruction goes on; the listeners' own destructors stop what is left.
        }
    }
};

void TPluginHost::TServersDeleter::operator()(TServers* Servers) const noexcept {
    delete Servers;
}

bool TPluginHost::ServersRunning() const {
    if (!FServers) {
        return false;
    }
    std::lock_guard Guard(FServers->Lock);
    return FServers->Https && FServers->Http && FServers->Https->Listening() &&
           FServers->Http->Listening();
}

bool TPluginHost::StartServers() {
    bool Result = false;
    if (ServersRunning()) {
        return false;
    }
    WriteLog(this, "Starting HTTP/HTTPS server...", LogProgress, Category);
    Settings().LogSettings();

    if (LocalStorageExists(true)) {
        const std::string Domains = Settings().Server().Domains();
        PublishPort(Domains, Settings().Server_RPC().Port());
        // The same files again: the HTTPS port is what pages find there afterwards.
        PublishPort(Domains, Settings().Server_SSL().Port());
    }

    if (!FServers) {
        FServers.reset(new TServers);
    }
    TServers& Servers = *FServers;
    // Runs on the listener threads: one 64-bit value, read by the main thread.
    auto OnConnect = [this] { SetLastConnect(Now()); };
    try {
        // Listeners left from a start that did not get both running are replaced: a start
        // always creates new listeners, which read their port again.
        std::unique_ptr<TsslDaemon> OldHttps;
        std::unique_ptr<ThttpDaemon> OldHttp;
        {
            std::lock_guard Guard(Servers.Lock);
            OldHttps = std::move(Servers.Https);
            OldHttp = std::move(Servers.Http);
        }
        StopServer(OldHttps);
        StopServer(OldHttp);

        WriteLog(this, "Starting HTTPS server...", LogProgress, Category);
        auto Https = ThttpDaemon::Create<TsslDaemon>(Settings().Server_SSL(), OnConnect);
        Https->WaitUntilReady(ListenerReadyWait);
        {
            std::lock_guard Guard(Servers.Lock);
            Servers.Https = std::move(Https);
        }
        WriteLog(this, "Starting HTTP server...", LogProgress, Category);
        auto Http = ThttpDaemon::Create<ThttpDaemon>(Settings().Server_RPC(), OnConnect);
        Http->WaitUntilReady(ListenerReadyWait);
        {
            std::lock_guard Guard(Servers.Lock);
            Servers.Http = std::move(Http);
        }
        Result = ServersRunning();
        if (Result) {
            WriteLog(this, "HTTP/HTTPS server started!", LogProgress, Category);
        }
    } catch (const std::exception& E) {
        WriteLogException(this, "Starting HTTP/HTTPS server", E, Category);
    }
    return Result;
}

void TPluginHost::StopServers() {
    if (!FServers) {
        return;
    }
    TServers& Servers = *FServers;
    {
        // A start that failed half-way leaves one listener: it is stopped too, so that a stop
        // never leaves a port open.
        std::lock_guard Guard(Servers.Lock);
        if (!Servers.Https && !Servers.Http) {
            return;
        }
    }
    WriteLog(this, "Stopping HTTP/HTTPS server...", LogProgress, Category);
    std::unique_ptr<TsslDaemon> Https;
    std::unique_ptr<ThttpDaemon> Http;
    {
        std::lock_guard Guard(Servers.Lock);
        Https = std::move(Servers.Https);
        Http = std::move(Servers.Http);
    }
    try {
        WriteLog(this, "Stopping HTTPS server...", LogProgress, Category);
        StopServer(Https);
        WriteLog(this, "Stopping HTTP server...", LogProgress, Category);
        StopServer(Http);
        WriteLog(this, "HTTP/HTTPS server stopped!", LogProgress, Category);
    } catch (const std::exception& E) {
        WriteLogException(this, "Stopping HTTP/HTTPS server", E, Category);
    }
    // Whatever failed above, the fields are empty: the unique pointers release the rest.
}

std::string TPluginHost::StatusText() const {
    std::string Text;
    AddLine(Text, Format("Путь к хост-приложению: %s\r\nВерсия хост-приложения: %s", ExePath(),
                         GetFileVersion(ExePath())));
    if (ServersRunning()) {
        AddLine(Text, Format("Режим: HTTP/HTTPS\r\nПорты: %s / %s",
                             std::to_string(Settings().Server_RPC().Port()),
                             std::to_string(Settings().Server_SSL().Port())));
    } else {
        AddLine(Text, "Сервер не запущен!");
    }
    if (PluginLoaded()) {
        AddLine(Text,
                Format("Библиотека: %s\r\nВерсия библиотеки: %s", PluginPath(), PluginVersion()));
    } else {
        AddLine(Text, "Библиотека не загружена!");
    }
    AddLine(Text, HostAddressText());
    AddLine(Text, OpenSSLText());
    if (HostLogIsActive()) {
        AddLine(Text, "Файл журнала: " + HostLogFileName());
    } else {
        AddLine(Text, "Журнал не ведется!");
    }
    return Text;
}

void HandleGet(std::string_view, std::string_view, std::string_view,
               std::vector<std::string>& AHeaders, std::string& AReply, int& AResult) {
    AHeaders.clear();
    AHeaders.emplace_back("Content-Type: text/html; charset=utf-8");
    std::string Status = Host ? Host->StatusText() : std::string();
    AReply = "<b>";
    AReply += ApplicationTitle;
    AReply += "</b><br/><pre>";
    AReply += Status;
    AReply += "</pre>";
    AResult = 200;
}

void RegisterStatusPage() {
    RegisterHandler({"GET"}, HandleGet);
}
