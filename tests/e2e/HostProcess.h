#pragma once

#include "platform/ChildProcess.h"
#include "platform/Socket.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The real program, started in a folder of its own: the program and the sample plug-in copied
// there, a settings file with reserved ports, HOME, the run folder and the temporary folder inside
// it. Clients are real too: curl, over HTTP and over HTTPS with the built-in CA and host name.
class THostFolder {
public:
    THostFolder();
    ~THostFolder();
    THostFolder(const THostFolder&) = delete;
    THostFolder& operator=(const THostFolder&) = delete;

    std::filesystem::path Root, Bin, Home, Run, Tmp, Logs;
    // The ports stay bound here, not listening, for the folder's life: the program still binds
    // and listens on them, and no other test's socket gets the numbers between its runs.
    krx::platform::TListenSocket HttpReservation, HttpsReservation;
    int HttpPort = 0;
    int HttpsPort = 0;

    [[nodiscard]] std::filesystem::path Program() const { return Bin / "KRXPluginHost"; }
    [[nodiscard]] std::filesystem::path SettingsFile() const { return Bin / "KRXPluginHost.ini"; }
    [[nodiscard]] std::filesystem::path LocalStorage() const {
        return Home / ".config" / "google-chrome" / "Default" / "Local Storage";
    }

    // Writes the settings file: both ports, the domains and, when LogFile is set, the log.
    void WriteSettings(const std::string& Domains, const std::string& LogFile = {});

    [[nodiscard]] krx::platform::TProcessOptions Options(std::vector<std::string> Arguments) const;
    // Starts the program in this folder (stdout and stderr into Root/out.txt).
    krx::platform::TChildProcess Start(std::vector<std::string> Arguments = {"--headless"}) const;
    // Runs the program to its end.
    krx::platform::TProcessResult RunToEnd(std::vector<std::string> Arguments,
                                           std::chrono::milliseconds Timeout) const;
    // Waits until both ports answer the status page; false when the program ended or time ran
    // out.
    bool WaitUntilServing(krx::platform::TChildProcess& Process,
                          std::chrono::milliseconds Timeout = std::chrono::seconds(30)) const;

    [[nodiscard]] std::string Output() const; // what the program printed
    [[nodiscard]] std::vector<std::filesystem::path>
    FilesIn(const std::filesystem::path& Folder) const;
};

struct THttpReply {
    int Status = 0; // 0: no reply (connection refused, reset, TLS failure)
    std::vector<std::string> Headers;
    std::string Body;
    std::string Error;

    [[nodiscard]] std::optional<std::string> Header(const std::string& Name) const;
};

// One request with curl: Scheme "http" goes to 127.0.0.1, "https" to the plug-in host name
// (resolved to 127.0.0.1 for curl) and checks the certificate against CAFile.
THttpReply Request(const std::string& Scheme, int Port, const std::string& Method,
                   const std::string& Origin = {}, const std::string& Body = {},
                   std::chrono::milliseconds Timeout = std::chrono::seconds(30));

// Whether something accepts TCP connections on the loopback port.
bool PortAccepts(int Port);
