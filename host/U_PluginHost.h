#pragma once

#include "plugins/KRXPluginInterface.h"
#include "settings/U_Settings.h"
#include "support/U_MainThread.h"
#include "support/ZRDateTime.h"
#include "support/ZRLibUtils.h"
#include "support/ZRObject.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// File name of the plug-in library on this system ("libnpKRXPlugin.so", "npKRXPlugin.dll"),
// given by the build from the platform's module prefix and suffix.
inline constexpr std::string_view PluginFileName = KRX_PLUGIN_FILE_NAME;

// Log category of the host's own records, and of the library manager's records it relays.
inline constexpr std::string_view PluginHostLogCategory = "PluginHost";
inline constexpr std::string_view LibUtilsLogCategory = "LibUtils";

struct TPluginHostOptions {
    // The plug-in library: a bare file name (found by the library manager's search, the
    // executable's folder first) or a path.
    std::string PluginName{PluginFileName};
    // The settings file; empty = the program's own.
    std::string SettingsFileName;
    // How often UnloadPlugin looks again while it waits for running commands.
    std::chrono::milliseconds UnloadWaitSlice = DefaultServeSlice;
};

// The centre of the program: owns the settings, loads the plug-in library and runs commands
// through it. One instance per process (Host); tests create their own.
//
// Threads: the constructor, destructor, LoadPlugin and UnloadPlugin run on the main thread;
// ProcessCommand runs on connection threads, several at once; the other members are safe on
// any thread.
class TPluginHost : public TObject {
public:
    TPluginHost();
    explicit TPluginHost(TPluginHostOptions Options);
    TPluginHost(const TPluginHost&) = delete;
    TPluginHost& operator=(const TPluginHost&) = delete;
    // Unloads a library this host still holds, so that the library manager keeps no binding to
    // the variables of a destroyed host.
    ~TPluginHost() override;

    [[nodiscard]] const char* ClassName() const noexcept override { return "TPluginHost"; }

    [[nodiscard]] THostSettings& Settings() const noexcept { return *FSettings; }

    // Time of the last accepted connection; 0 until the first one.
    [[nodiscard]] TDateTime LastConnect() const noexcept { return FLastConnect.load(); }
    // Called by the connection handler when it accepts a connection.
    void SetLastConnect(TDateTime Value) noexcept { FLastConnect.store(Value); }

    // Loads and binds the plug-in library and initialises it; true when the library is loaded
    // and all four exports were found.
    bool LoadPlugin();
    // Waits for commands still running, shuts the library down and releases it. Commands that
    // arrive once the unload has begun are refused. The result is the library manager's.
    bool UnloadPlugin();

    // Whether the library manager lists the plug-in library.
    [[nodiscard]] bool PluginLoaded() const;
    // Full path of the loaded plug-in library; empty when not loaded.
    [[nodiscard]] std::string PluginPath() const;
    // File version of PluginPath ("0.0.0.0" when it has none); empty when not loaded.
    [[nodiscard]] std::string PluginVersion() const;

    // Runs one command through the library: a size query, then the fetch of exactly that many
    // bytes into Reply. True when both calls succeeded; the reason for false is logged.
    bool ProcessCommand(const std::string& Command, std::string& Reply);

    // The bound exports; null when unbound. Main thread only: the library manager writes them
    // there.
    [[nodiscard]] TWS_Initialize WS_Initialize() const;
    [[nodiscard]] TWS_Execute WS_Execute() const;
    [[nodiscard]] TWS_ExecuteEx WS_ExecuteEx() const;
    [[nodiscard]] TWS_Shutdown WS_Shutdown() const;

    // Commands currently inside the library.
    [[nodiscard]] int RunningCommands() const;

    [[nodiscard]] const std::string& PluginName() const noexcept { return FOptions.PluginName; }

private:
    // Counts a command in and out of the library.
    class TCommandTicket;

    [[nodiscard]] TWS_ExecuteEx EnterCommand();
    void LeaveCommand() noexcept;
    void RefreshPluginPath();

    TPluginHostOptions FOptions;
    std::unique_ptr<THostSettings> FSettings;
    std::atomic<TDateTime> FLastConnect{0}; // written by connection threads, read by the main one

    // The four export variables, in binding order. The library manager stores into them through
    // FProcs on the main thread while FAccepting is false; connection threads read
    // FWS_ExecuteEx only under FLock while FAccepting is true.
    void* FWS_Initialize = nullptr;
    void* FWS_Execute = nullptr;
    void* FWS_ExecuteEx = nullptr;
    void* FWS_Shutdown = nullptr;
    TProcPoints FProcs;

    // Main thread only.
    bool FInitialized = false; // WS_Initialize was called for the library now loaded
    int FLoads = 0;            // LoadPlugin calls that acquired the library, not yet released
    bool FBindTried = false;   // the library manager may have recorded FProcs

    mutable std::mutex FLock; // guards the members below; any thread
    bool FAccepting = false;  // commands may enter the library
    int FRunning = 0;         // commands inside the library
    bool FListed = false;     // the library manager lists the plug-in library
    std::string FPath;        // its full path while listed

    // ---- Server control and status (host/U_PluginHost_Servers.cpp) ---------------------------
public:
    // Logs the settings, publishes both ports into the browser's local storage, starts the
    // HTTPS and then the HTTP listener. True when both listen; false at once when they run.
    bool StartServers();
    // Stops the HTTPS and then the HTTP listener, serving queued main-thread calls while it
    // waits for each. Does nothing when neither exists.
    void StopServers();
    // Both listeners exist and really listen. Any thread.
    [[nodiscard]] bool ServersRunning() const;
    // The status lines (paths, versions, ports, library, host name, TLS libraries, log file),
    // joined with CR LF. Main thread and connection threads.
    [[nodiscard]] std::string StatusText() const;

private:
    struct TServers; // the two listeners; complete in host/U_PluginHost_Servers.cpp
    struct TServersDeleter {
        void operator()(TServers* Servers) const noexcept;
    };
    // Created on the main thread by the first start and kept until the host goes.
    std::unique_ptr<TServers, TServersDeleter> FServers;
};

// The program's one host: created by the main window at start, destroyed at process end after
// it (explicitly, by the program).
extern std::unique_ptr<TPluginHost> Host;

// The running executable: its full path, its file name, its folder (with a trailing separator).
[[nodiscard]] std::string ExePath();
[[nodiscard]] std::string ExeFileName();
[[nodiscard]] std::string ExeFolder();
// The executable's full path (FullPath set) or file name with its extension changed to Ext.
[[nodiscard]] std::string ExeSiblingFile(std::string_view Ext, bool FullPath);
// ExeFolder followed by "Logs".
[[nodiscard]] std::string LogsFolder();

// FileName with its extension (from the last "." of its file-name part) replaced by Ext; a "."
// goes in front of Ext unless it starts with one; an empty Ext removes the extension.
[[nodiscard]] std::string ChangeFileExt(std::string_view FileName, std::string_view Ext);

// The status page: registered for "GET" on "/" during module start, after "OPTIONS" and "POST".
// Answers 200 with the status text as HTML, whatever the origin.
void HandleGet(std::string_view Method, std::string_view URI, std::string_view Data,
               std::vector<std::string>& AHeaders, std::string& AReply, int& AResult);
// Module start of the status page: registers HandleGet.
void RegisterStatusPage();
