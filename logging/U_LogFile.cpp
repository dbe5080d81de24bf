#include "logging/U_LogFile.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace {

// Log calls (any thread) hold it shared for the whole call; create and destroy hold it
// exclusively, so the object never goes away under a call in progress. Never destroyed, so that
// a call from another static object's destructor still finds it.
std::shared_mutex& HostLogMutex() {
    static auto* const Mutex = new std::shared_mutex;
    return *Mutex;
}

// Guarded by HostLogMutex. A plain pointer with constant initialisation, so it is valid before
// and after every other static object of the program.
THostLoger* GHostLog = nullptr;

void InstallHostLog(std::unique_ptr<THostLoger> Log) noexcept {
    THostLoger* Previous = nullptr;
    {
        std::unique_lock<std::shared_mutex> Guard(HostLogMutex());
        Previous = std::exchange(GHostLog, Log.release());
    }
    delete Previous;
}

} // namespace

void CreateHostLog() {
    auto Log = std::make_unique<THostLoger>();
    // The one-time configuration runs now, before any other thread can log.
    try {
        (void)Log->IsActive();
    } catch (...) {
        // An unreadable configuration leaves the log off.
    }
    InstallHostLog(std::move(Log));
}

void CreateHostLog(std::string_view FileName) {
    auto Log = std::make_unique<THostLoger>();
    try {
        Log->Init(FileName);
    } catch (...) {
    }
    InstallHostLog(std::move(Log));
}

void DestroyHostLog() noexcept {
    InstallHostLog(nullptr);
}

THostLoger* HostLog() noexcept {
    std::shared_lock<std::shared_mutex> Guard(HostLogMutex());
    return GHostLog;
}

bool HostLogIsActive() noexcept {
    try {
        std::shared_lock<std::shared_mutex> Guard(HostLogMutex());
        return GHostLog != nullptr && GHostLog->IsActive();
    } catch (...) {
        return false;
    }
}

std::string HostLogFileName() {
    std::shared_lock<std::shared_mutex> Guard(HostLogMutex());
    return GHostLog != nullptr ? GHostLog->FileName() : std::string();
}

std::string HostLogCurrentFileName() {
    std::shared_lock<std::shared_mutex> Guard(HostLogMutex());
    return GHostLog != nullptr ? GHostLog->Tracer().CurrentFileName() : std::string();
}

void WriteLog(const TObject* Sender, std::string_view Text, std::uint8_t Level,
              std::string_view /*Category*/, std::string_view Data) noexcept {
    if (Level == 4) {
        return;
    }
    try {
        std::shared_lock<std::shared_mutex> Guard(HostLogMutex());
        if (GHostLog == nullptr || !GHostLog->IsActive()) {
            return;
        }
        TTraceNames Names;
        if (!Data.empty()) {
            Names.emplace_back(Data);
        }
        GHostLog->Trace(Sender, Level == 0 ? ttError : ttMessage, Text, Names, {});
    } catch (...) {
        // A log call never throws; a record that cannot even be formatted is dropped.
    }
}

void WriteLogException(const TObject* Sender, std::string_view Text, const std::exception& E,
                       std::string_view Category) noexcept {
    try {
        std::string S = std::string("Exception ") + ExceptionClassName(E) + ": " + E.what();
        if (!Text.empty()) {
            S = std::string(Text) + ": " + S;
        }
        WriteLog(Sender, S, 0, Category, {});
    } catch (...) {
    }
}
