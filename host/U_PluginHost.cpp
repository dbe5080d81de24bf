#include "host/U_PluginHost.h"

#include "logging/U_LogFile.h"
#include "platform/Platform.h"
#include "support/ZRSysInfo.h"

#include <limits>
#include <stdexcept>
#include <utility>

std::unique_ptr<TPluginHost> Host;

namespace {

// Log levels of the host log.
constexpr std::uint8_t LogError = 0;
constexpr std::uint8_t LogInfo = 2;

const TProcNames& ExportNames() {
    static const TProcNames Names(std::begin(WS_EXPORT_NAMES), std::end(WS_EXPORT_NAMES));
    return Names;
}

std::size_t FileNameStart(std::string_view Path) {
    const auto pos = Path.find_last_of("/\\");
    return pos == std::string_view::npos ? 0 : pos + 1;
}

void LogUnknownException(const TObject* Sender, std::string_view Text) noexcept {
    try {
        WriteLogException(Sender, Text, Exception("Unknown exception"), PluginHostLogCategory);
    } catch (...) {
    }
}

} // namespace

// Lets a command into the library and out again, whatever happens in between.
class TPluginHost::TCommandTicket {
public:
    explicit TCommandTicket(TPluginHost& Owner) : FOwner(Owner), FExecute(Owner.EnterCommand()) {}
    TCommandTicket(const TCommandTicket&) = delete;
    TCommandTicket& operator=(const TCommandTicket&) = delete;
    ~TCommandTicket() {
        if (FExecute != nullptr) {
            FOwner.LeaveCommand();
        }
    }
    [[nodiscard]] TWS_ExecuteEx Execute() const noexcept { return FExecute; }

private:
    TPluginHost& FOwner;
    TWS_ExecuteEx FExecute;
};

TPluginHost::TPluginHost() : TPluginHost(TPluginHostOptions{}) {}

TPluginHost::TPluginHost(TPluginHostOptions Options)
    : FOptions(std::move(Options)),
      FSettings(FOptions.SettingsFileName.empty()
                    ? std::make_unique<THostSettings>()
                    : std::make_unique<THostSettings>(FOptions.SettingsFileName)),
      FProcs{&FWS_Initialize, &FWS_Execute, &FWS_ExecuteEx, &FWS_Shutdown} {
    FSettings->LoadSettings();
}

TPluginHost::~TPluginHost() {
    try {
        // The listeners call back into this object; they go before anything else does.
        StopServers();
        while (FLoads > 0) {
            UnloadPlugin();
        }
        // The manager must not keep a binding to these variables (a library another holder
        // keeps loaded would reset them at its unload).
        if (FBindTried) {
            LibManager().RemovePoints(FProcs);
        }
    } catch (const std::exception& E) {
        WriteLogException(this, "Library unload", E, PluginHostLogCategory);
    } catch (...) {
        LogUnknownException(this, "Library unload");
    }
}

bool TPluginHost::LoadPlugin() {
    TZRLibManager& manager = LibManager();
    manager.OnError = [](const TObject* Sender, const std::string& Text,
                         const std::string& Details) {
        WriteLog(Sender, Text, LogError, LibUtilsLogCategory, Details);
    };
    manager.OnInfo = [](const TObject* Sender, const std::string& Text,
                        const std::string& Details) {
        WriteLog(Sender, Text, LogInfo, LibUtilsLogCategory, Details);
    };

    // No command may read the variables while the manager writes them.
    {
        std::lock_guard lock(FLock);
        FAccepting = false;
    }
    FBindTried = true;
    const bool result = LibLoad(FOptions.PluginName, nullptr, FProcs, ExportNames());
    RefreshPluginPath();
    if (PluginLoaded()) {
        ++FLoads;
    }
    if (result) {
        WriteLog(this, "Library version: " + PluginVersion(), LogInfo, PluginHostLogCategory);
        try {
            reinterpret_cast<TWS_Initialize>(FWS_Initialize)();
        } catch (const std::exception& E) {
            WriteLogException(this, "Library initialization", E, PluginHostLogCategory);
        } catch (...) {
            LogUnknownException(this, "Library initialization");
        }
        FInitialized = true;
    }
    // A library with a missing export was never initialised, so it gets no commands either.
    std::lock_guard lock(FLock);
    FAccepting = result;
    return result;
}

bool TPluginHost::UnloadPlugin() {
    // Refuse new commands, then let the running ones leave the library before it goes away.
    // The main thread keeps serving queued calls meanwhile: a command may be waiting for one.
    {
        std::lock_guard lock(FLock);
        FAccepting = false;
    }
    WaitWhileServing(
        [this] {
            std::lock_guard lock(FLock);
            return FRunning == 0;
        },
        WaitForever, FOptions.UnloadWaitSlice);

    // WS_Shutdown pairs with WS_Initialize: a library that was never initialised is not shut down.
    if (FInitialized && FWS_Shutdown != nullptr) {
        try {
            reinterpret_cast<TWS_Shutdown>(FWS_Shutdown)();
        } catch (const std::exception& E) {
            WriteLogException(this, "Library shutdown", E, PluginHostLogCategory);
        } catch (...) {
            LogUnknownException(this, "Library shutdown");
        }
    }
    FInitialized = false;
    const bool result = LibFree(FOptions.PluginName);
    if (FLoads > 0) {
        --FLoads;
    }
    RefreshPluginPath();

    TZRLibManager& manager = LibManager();
    manager.OnError = nullptr;
    manager.OnInfo = nullptr;
    return result;
}

void TPluginHost::RefreshPluginPath() {
    const TZRDynLibrary* library = LibManager().Libraries().FindByName(FOptions.PluginName);
    std::lock_guard lock(FLock);
    FListed = library != nullptr;
    FPath = library != nullptr ? library->FullName() : std::string();
}

bool TPluginHost::PluginLoaded() const {
    std::lock_guard lock(FLock);
    return FListed;
}

std::string TPluginHost::PluginPath() const {
    std::lock_guard lock(FLock);
    return FPath;
}

std::string TPluginHost::PluginVersion() const {
    const std::string path = PluginPath();
    return path.empty() ? std::string() : GetFileVersion(path);
}

TWS_ExecuteEx TPluginHost::EnterCommand() {
    std::lock_guard lock(FLock);
    if (!FAccepting || FWS_ExecuteEx == nullptr) {
        return nullptr;
    }
    ++FRunning;
    return reinterpret_cast<TWS_ExecuteEx>(FWS_ExecuteEx);
}

void TPluginHost::LeaveCommand() noexcept {
    bool unloadWaits = false;
    {
        std::lock_guard lock(FLock);
        unloadWaits = --FRunning == 0 && !FAccepting;
    }
    // Ends the main thread's wait in UnloadPlugin at once rather than at its next look.
    if (unloadWaits) {
        MainThread().Wake();
    }
}

int TPluginHost::RunningCommands() const {
    std::lock_guard lock(FLock);
    return FRunning;
}

bool TPluginHost::ProcessCommand(const std::string& Command, std::string& Reply) {
    bool result = false;
    Reply.clear();
    WriteLog(this, "Processing command...", LogInfo, PluginHostLogCategory);
    // A command needs no per-thread COM set-up on this system.
    try {
        const TCommandTicket ticket(*this);
        if (ticket.Execute() == nullptr) {
            WriteLog(this, "No executor! Library not loaded?", LogError, PluginHostLogCategory);
            return false;
        }
        if (Command.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw std::length_error("Command too large for the plug-in interface");
        }
        // c_str(): the bytes with their terminating zero, which the size counts; an empty
        // command is a pointer to one zero byte with size 1.
        const char* command = Command.c_str();
        const auto commandSize = static_cast<std::int32_t>(Command.size() + 1);
        std::int32_t size = 0;
        std::int32_t status =
            ticket.Execute()(command, commandSize, nullptr, &size, WS_MODE_SIZE_QUERY);
        if (status < 0 || size <= 0) {
            WriteLog(this, "ProcessCommand: Error preparing reply!", LogError,
                     PluginHostLogCategory);
            return false;
        }
        // The reply is exactly the queried byte count; a size stored by the fetch is not read.
        Reply.resize(static_cast<std::size_t>(size));
        std::int32_t fetchSize = size;
        status = ticket.Execute()(command, commandSize, Reply.data(), &fetchSize, WS_MODE_FETCH);
        result = status >= 0;
        if (result) {
            WriteLog(this, "Command processed.", LogInfo, PluginHostLogCategory);
        } else {
            WriteLog(this, "ProcessCommand: Error receiving reply!", LogError,
                     PluginHostLogCategory);
        }
    } catch (const std::exception& E) {
        WriteLogException(this, "Processing error", E, PluginHostLogCategory);
    } catch (...) {
        LogUnknownException(this, "Processing error");
    }
    return result;
}

TWS_Initialize TPluginHost::WS_Initialize() const {
    return reinterpret_cast<TWS_Initialize>(FWS_Initialize);
}

TWS_Execute TPluginHost::WS_Execute() const {
    return reinterpret_cast<TWS_Execute>(FWS_Execute);
}

TWS_ExecuteEx TPluginHost::WS_ExecuteEx() const {
    return reinterpret_cast<TWS_ExecuteEx>(FWS_ExecuteEx);
}

TWS_Shutdown TPluginHost::WS_Shutdown() const {
    return reinterpret_cast<TWS_Shutdown>(FWS_Shutdown);
}

std::string ChangeFileExt(std::string_view FileName, std::string_view Ext) {
    const std::size_t nameStart = FileNameStart(FileName);
    const std::size_t dot = FileName.find_last_of('.');
    const std::size_t stemEnd =
        dot != std::string_view::npos && dot >= nameStart ? dot : FileName.size();
    std::string result(FileName.substr(0, stemEnd));
    if (!Ext.empty()) {
        if (Ext.front() != '.') {
            result += '.';
        }
        result += Ext;
    }
    return result;
}

std::string ExePath() {
    return krx::platform::ExecutablePath();
}

std::string ExeFileName() {
    const std::string path = ExePath();
    return path.substr(FileNameStart(path));
}

std::string ExeFolder() {
    const std::string path = ExePath();
    return path.substr(0, FileNameStart(path));
}

std::string ExeSiblingFile(std::string_view Ext, bool FullPath) {
    return ChangeFileExt(FullPath ? ExePath() : ExeFileName(), Ext);
}

std::string LogsFolder() {
    return ExeFolder() + "Logs";
}
