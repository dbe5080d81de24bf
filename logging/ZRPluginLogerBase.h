#pragma once

#include "logging/DQTracer.h"
#include "support/ZRObject.h"
#include "support/ZRSysTools.h"
#include "support/ZRThreads.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

KRX_DECLARE_EXCEPTION(EZRPluginLoger, Exception);

// Kinds of trace record. A plain enumeration on an int, so that a number outside the list can be
// passed and recognised as such.
enum TZRLogerTraceType : int {
    ttStartExecFunction = 0,
    ttEndExecFunction = 1,
    ttMessage = 2,
    ttError = 3,
    ttSetProperty = 4,
    ttGetProperty = 5,
    ttCreate = 6,
    ttDestroy = 7,
};

// The member name without "tt"; raises EZRPluginLoger for a number outside the enumeration.
[[nodiscard]] std::string TraceTypeToString(TZRLogerTraceType Kind);

using TTraceNames = std::vector<std::string>;
using TTraceValues = std::vector<TTypedValue>;

// The base of the plug-in loggers: reads its log file name once from the settings file, owns a
// synchronous tracer and turns trace calls into records.
class TZRPluginLogerBase : public TZRThreadSafetyClass {
public:
    static constexpr std::string_view LogTypeName = "KRXPluginTracer";
    static constexpr std::string_view ObjectInfoLabel = "ObjectInfo";
    static constexpr std::string_view ThreadIDLabel = "ThreadID";
    // Per-user folder of the settings file when there is none beside the program.
    // A function, so that it is usable at any point of static initialisation.
    [[nodiscard]] static const std::string& DefaultIniFolder();

    using TThreadIdFunction = std::function<std::uint64_t()>;

    TZRPluginLogerBase();
    TZRPluginLogerBase(const TZRPluginLogerBase&) = delete;
    TZRPluginLogerBase& operator=(const TZRPluginLogerBase&) = delete;
    ~TZRPluginLogerBase() override;

    [[nodiscard]] const char* ClassName() const noexcept override { return "TZRPluginLogerBase"; }

    // Runs Init on the first call; true when a file name was configured and the tracer is on.
    [[nodiscard]] virtual bool IsActive();
    // "Object=\"" ObjectToString "\"", empty for none.
    [[nodiscard]] virtual std::string ObjectInfo(const TObject* Obj) const;
    // ClassName "(0x" address in upper-case hex (at least 4 digits) ")", empty for none.
    [[nodiscard]] virtual std::string ObjectToString(const TObject* Obj) const;
    [[nodiscard]] virtual std::unique_ptr<TPluginDQTracer> CreateTracer();
    // One-time configuration from the settings file; later calls do nothing.
    virtual void Init();
    // The same with a file name given by the caller instead of the settings file (empty = off).
    void Init(std::string_view FileName);

    // The settings file: the program module's path with ".ini" when that file exists, else the
    // same file name in the per-user folder. The second form takes the module path and the
    // folder template, for tests and for code that is not the program module.
    [[nodiscard]] static std::string GetIniFileName();
    [[nodiscard]] static std::string
    GetIniFileName(std::string_view ModulePath,
                   std::string_view FolderTemplate = DefaultIniFolder());
    [[nodiscard]] static std::string_view LogSection() noexcept { return "Log"; }
    [[nodiscard]] static std::string_view LogKey() noexcept { return "FileName"; }
    // The configured log file name from that settings file; empty when it does not exist.
    [[nodiscard]] static std::string ReadLogFileName();
    [[nodiscard]] static std::string ReadLogFileName(std::string_view IniFileName);

    [[nodiscard]] std::string FileName() const;
    // Only a non-empty name, only while the tracer is off; %...% variables are expanded now.
    void SetFileName(std::string_view Name);

    virtual void Trace(const TObject* Obj, TZRLogerTraceType Kind, std::string_view Text,
                       const TTraceNames& Names = {}, const TTraceValues& Values = {});
    void Message(const TObject* Obj, std::string_view Text);
    void Message(const TObject* Obj, std::string_view Text, const TTraceNames& Names,
                 const TTraceValues& Values);
    void Error(const TObject* Obj, std::string_view Text);
    void Error(const TObject* Obj, std::string_view Text, const TTraceNames& Names,
               const TTraceValues& Values);

    // The text of one value in a record, and the parameter lines of a record.
    [[nodiscard]] std::string ValueText(const TTypedValue& Value) const;
    [[nodiscard]] std::string ParamsText(const TTraceNames& Names,
                                         const TTraceValues& Values) const;

    [[nodiscard]] TPluginDQTracer& Tracer() noexcept { return *FTracer; }
    [[nodiscard]] bool Initialized() const noexcept { return FInitialized.load(); }

    // The settings file Init reads; empty = GetIniFileName(). Set before the first IsActive.
    std::string IniFileName;
    // The thread ID written into records (the kernel's ID by default); replaced in tests.
    void SetThreadIdFunction(TThreadIdFunction Function);

private:
    void InitWith(const std::function<std::string()>& ReadName);
    [[nodiscard]] std::uint64_t ThreadId() const;

    std::unique_ptr<TPluginDQTracer> FTracer;
    std::atomic<bool> FInitialized{false}; // any thread; set once by Init
    std::mutex FInitMutex;                 // lets only one thread run the one-time Init
    TThreadIdFunction FThreadId;           // set before logging starts; read by any thread
};
