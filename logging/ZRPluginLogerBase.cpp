/*
 * Formats trace records for a plug-in and passes them to a TPluginDQTracer that the constructor
 * creates in synchronous mode. The tracer stays off until the first IsActive call runs Init once.
 * Init takes a log file name, either read from an ini file beside the module or in a fallback
 * folder, or given directly, expands it and switches the tracer on. Trace builds a head with time,
 * object, thread and data identifiers, plus a body shaped by the trace kind, and hands both to the
 * tracer.
 */
#include "logging/ZRPluginLogerBase.h"

#include "platform/Platform.h"
#include "support/ZRSysInfo.h"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <variant>

namespace fs = std::filesystem;

namespace {

constexpr char PathDelim = static_cast<char>(fs::path::preferred_separator);
constexpr std::string_view CRLF = "\r\n";

bool FileExists(const std::string& Name) {
    std::error_code Error;
    return !Name.empty() && fs::exists(Name, Error) && !Error;
}

bool KnownKind(TZRLogerTraceType Kind) {
    // Relies on the trace kinds being contiguous from ttStartExecFunction to ttDestroy. Other
    // values get an empty DataID and no body in Trace.
    return Kind >= ttStartExecFunction && Kind <= ttDestroy;
}

// One body line: FormatNameValue without indent, then CR LF.
std::string BodyLine(std::string_view Label, std::string_view Text) {
    return TDQTracer::FormatNameValue(Label, Text, "") + std::string(CRLF);
}

// "[" Label ": " Value "]"
std::string Piece(std::string_view Label, std::string_view Value) {
    std::string Text = "[";
    Text += Label;
    Text += LabelSeparator;
    Text += Value;
    Text += "]";
    return Text;
}

} // namespace

std::string TraceTypeToString(TZRLogerTraceType Kind) {
    switch (Kind) {
    case ttStartExecFunction:
        return "StartExecFunction";
    case ttEndExecFunction:
        return "EndExecFunction";
    case ttMessage:
        return "Message";
    case ttError:
        return "Error";
    case ttSetProperty:
        return "SetProperty";
    case ttGetProperty:
        return "GetProperty";
    case ttCreate:
        return "Create";
    case ttDestroy:
        return "Destroy";
    }
    // Reached only for a value outside the named kinds; Trace avoids this by checking KnownKind
    // first.
    throw EZRPluginLoger("Wrong TraceType " + std::to_string(static_cast<int>(Kind)) +
                         " on TraceTypeToString");
}

const std::string& TZRPluginLogerBase::DefaultIniFolder() {
    // Built once, on the first call; the %AppData% variable is left unexpanded here.
    static const std::string Folder =
        std::string("%AppData%") + PathDelim + "KRX" + PathDelim + "KRXPlugin";
    return Folder;
}

TZRPluginLogerBase::TZRPluginLogerBase()
    : FTracer(TZRPluginLogerBase::CreateTracer()),
      FThreadId([] { return krx::platform::CurrentThreadId(); }) {
    // Synchronous, so SetActive(true) on the tracer starts no writer thread.
    FTracer->SetSynchronous(true);
    FTracer->DeactivateOnError = true;
}

TZRPluginLogerBase::~TZRPluginLogerBase() = default;

std::unique_ptr<TPluginDQTracer> TZRPluginLogerBase::CreateTracer() {
    // The executable's load address is passed to the tracer as decimal text.
    const auto Handle = static_cast<std::uint64_t>(krx::platform::ExecutableLoadAddress());
    return std::make_unique<TPluginDQTracer>(LogTypeName, std::to_string(Handle));
}

bool TZRPluginLogerBase::IsActive() {
    // The first call runs Init, which may throw while reading the configuration. FInitialized is
    // set even then, so later calls only report the tracer's state.
    if (!FInitialized.load()) {
        Init();
    }
    return FInitialized.load() && FTracer && FTracer->Active();
}

void TZRPluginLogerBase::Init() {
    // A non-empty IniFileName replaces the computed one.
    InitWith(
        [this] { return ReadLogFileName(IniFileName.empty() ? GetIniFileName() : IniFileName); });
}

void TZRPluginLogerBase::Init(std::string_view FileName) {
    InitWith([Name = std::string(FileName)] { return Name; });
}

void TZRPluginLogerBase::InitWith(const std::function<std::string()>& ReadName) {
    std::lock_guard<std::mutex> Guard(FInitMutex);
    if (FInitialized.load()) {
        return;
    }
    // Initialized also when reading or expanding raised: the configuration is read only once.
    struct TMarkInitialized {
        std::atomic<bool>& Flag;
        ~TMarkInitialized() { Flag = true; }
    } Mark{FInitialized};
    // A tracer that is already on keeps its settings, and no configuration is read.
    if (FTracer->Active()) {
        return;
    }
    const std::string Name = ReadName();
    // An empty name leaves the log off for good, because the configuration is never read again.
    if (!Name.empty()) {
        SetFileName(Name);
        FTracer->SetActive(true);
    }
}

std::string TZRPluginLogerBase::GetIniFileName() {
    return GetIniFileName(FullLibName());
}

std::string TZRPluginLogerBase::GetIniFileName(std::string_view ModulePath,
                                               std::string_view FolderTemplate) {
    // An existing ini beside the module, with the module's path and the extension .ini, is
    // preferred. Otherwise ChangeFileDir gives the same name in the expanded FolderTemplate,
    // without checking that it exists.
    const std::string Beside = fs::path(ModulePath).replace_extension(".ini").string();
    if (FileExists(Beside)) {
        return Beside;
    }
    return ChangeFileDir(Beside, ExpandTemplate(FolderTemplate));
}

std::string TZRPluginLogerBase::ReadLogFileName() {
    return ReadLogFileName(GetIniFileName());
}

std::string TZRPluginLogerBase::ReadLogFileName(std::string_view IniFileName) {
    const std::string Name(IniFileName);
    // A missing ini file yields an empty name, which keeps the log off.
    if (!FileExists(Name)) {
        return {};
    }
    return IniReadString(Name, LogSection(), LogKey(), "");
}

std::string TZRPluginLogerBase::FileName() const {
    return FTracer->FileName();
}

void TZRPluginLogerBase::SetFileName(std::string_view Name) {
    // Ignored once the tracer is on, so the file cannot change under a running log; an empty name
    // is ignored as well.
    if (Name.empty() || FTracer->Active()) {
        return;
    }
    FTracer->SetFileName(ExpandTemplate(Name));
}

void TZRPluginLogerBase::SetThreadIdFunction(TThreadIdFunction Function) {
    // A null function restores the platform's current thread ID.
    FThreadId = Function ? std::move(Function)
                         : TThreadIdFunction([] { return krx::platform::CurrentThreadId(); });
}

std::uint64_t TZRPluginLogerBase::ThreadId() const {
    return FThreadId();
}

std::string TZRPluginLogerBase::ObjectToString(const TObject* Obj) const {
    if (Obj == nullptr) {
        return {};
    }
    return std::string(Obj->ClassName()) + "(0x" +
           HexText(reinterpret_cast<std::uintptr_t>(Obj), 4) + ")";
}

std::string TZRPluginLogerBase::ObjectInfo(const TObject* Obj) const {
    if (Obj == nullptr) {
        return {};
    }
    return "Object=\"" + ObjectToString(Obj) + "\"";
}

std::string TZRPluginLogerBase::ValueText(const TTypedValue& Value) const {
    if (const auto* Pointer = std::get_if<TPointerValue>(&Value)) {
        return "Pointer(" + HexText(reinterpret_cast<std::uintptr_t>(Pointer->Ptr), 8) + ")";
    }
    if (const auto* Object = std::get_if<const TObject*>(&Value)) {
        return ObjectInfo(*Object);
    }
    return ValueToText(Value);
}

std::string TZRPluginLogerBase::ParamsText(const TTraceNames& Names,
                                           const TTraceValues& Values) const {
    std::string Text;
    // Names and values are paired by index up to the longer list. A missing name becomes "Param"
    // plus the index plus one, and a missing value becomes empty, so one name with two values
    // gives that name and "Param2".
    for (std::size_t i = 0; i < Names.size() || i < Values.size(); ++i) {
        const std::string Name = i < Names.size() ? Names[i] : "Param" + std::to_string(i + 1);
        const std::string Value = i < Values.size() ? ValueText(Values[i]) : std::string();
        Text += TDQTracer::FormatNameValue(Name, Value, " ");
        Text += CRLF;
    }
    return Text;
}

void TZRPluginLogerBase::Trace(const TObject* Obj, TZRLogerTraceType Kind, std::string_view Text,
                               const TTraceNames& Names, const TTraceValues& Values) {
    if (!IsActive()) {
        return;
    }
    const std::string TraceID = ObjectToString(Obj);
    const bool Known = KnownKind(Kind);

    std::string DataID;
    std::string Body;
    if (Known) {
        DataID = TraceTypeToString(Kind);
        switch (Kind) {
        case ttStartExecFunction:
        case ttEndExecFunction:
        case ttSetProperty:
        case ttGetProperty:
            DataID += " ";
            DataID += Text;
            break;
        case ttCreate:
        case ttDestroy:
            DataID += " ";
            DataID += Obj != nullptr ? Obj->ClassName() : "";
            break;
        default:
            break;
        }

        switch (Kind) {
        case ttEndExecFunction:
        case ttGetProperty:
            if (!Values.empty()) {
                Body += BodyLine("Result", ValueText(Values.front()));
            }
            break;
        case ttSetProperty:
            if (!Values.empty()) {
                Body += BodyLine("Value", ValueText(Values.front()));
            }
            break;
        case ttMessage:
        case ttError:
            if (!Text.empty()) {
                Body += BodyLine("Value", Text);
            }
            break;
        default:
            break;
        }

        // Only these four kinds list their parameters; end, get, set, destroy and unknown kinds
        // never do.
        if (Kind == ttStartExecFunction || Kind == ttMessage || Kind == ttError ||
            Kind == ttCreate) {
            const std::string Params = ParamsText(Names, Values);
            if (!Params.empty()) {
                Body += TDQTracer::FormatNameValue("Params", Params, " ");
            }
        }
    }

    // The time stamp is taken here, before the tracer's lock: records of different threads may
    // land slightly out of time order.
    std::string Head = TDQTracer::FormatTime(Now());
    if (!TraceID.empty()) {
        Head += Piece(TraceIDLabel, TraceID);
    }
    Head += Piece(ThreadIDLabel, "0x" + HexText(ThreadId(), 4));
    Head += Piece(DataIDLabel, DataID);
    Head += Piece(ObjectInfoLabel, ObjectInfo(Obj));

    // A record without a body ends its head with CR LF only. Otherwise the head ends with the
    // body's byte count before CR LF, so a 12-byte body adds "12", and the tracer gets the same
    // count.
    if (Body.empty()) {
        Head += CRLF;
        FTracer->WriteRecord(Head, {}, 0);
    } else {
        Head += std::to_string(Body.size());
        Head += CRLF;
        FTracer->WriteRecord(Head, Body, static_cast<std::int32_t>(Body.size()));
    }
}

void TZRPluginLogerBase::Message(const TObject* Obj, std::string_view Text) {
    // Forwards with empty names and values, so the body carries only Text, as Value.
    Message(Obj, Text, {}, {});
}

void TZRPluginLogerBase::Message(const TObject* Obj, std::string_view Text,
                                 const TTraceNames& Names, const TTraceValues& Values) {
    if (IsActive()) {
        Trace(Obj, ttMessage, Text, Names, Values);
    }
}

void TZRPluginLogerBase::Error(const TObject* Obj, std::string_view Text) {
    Error(Obj, Text, {}, {});
}

void TZRPluginLogerBase::Error(const TObject* Obj, std::string_view Text, const TTraceNames& Names,
                               const TTraceValues& Values) {
    if (IsActive()) {
        Trace(Obj, ttError, Text, Names, Values);
    }
}
