/*
 * Loads shared libraries, binds their exports to caller-supplied pointer variables and counts how
 * often each library is used. TZRDynLibrary owns one module handle and searches the given path,
 * then a folder list, then the system search. Each binding it makes is kept, so unloading can null
 * those variables. TZRLibManager holds a list of loaded libraries; a manager made without its own
 * list uses the global LibManager's list and forwards unhandled events to it. Load and Release run
 * under one process-wide recursive lock. The file also has helpers for unique file names, error
 * text and case-insensitive, 1-based text search.
 */
#include "support/ZRLibUtils.h"

#include "support/ZRSysTools.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>

namespace {

// Guards Load and Release of every manager, so that loading, binding and unloading never
// interleave. Reentrant: an event handler may call back into the manager.
std::recursive_mutex& LibLock() {
    // The lock is created on first use and shared by every manager.
    static std::recursive_mutex lock;
    return lock;
}

bool IsPathSeparator(char C) {
    return C == '/' || C == '\\';
}

// A path for this system: both separators are accepted in library names and path lists.
std::string NativePath(std::string_view Path) {
    std::string result(Path);
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

} // namespace

std::string LibFileNamePart(std::string_view Name) {
    // Cuts at the last "\", "/" or ":", so "C:\libs\a.dll" gives "a.dll" and a bare name is
    // returned as is.
    const auto pos = Name.find_last_of("\\/:");
    return std::string(pos == std::string_view::npos ? Name : Name.substr(pos + 1));
}

// --- TZRDynLibrary --------------------------------------------------------------------------

TZRDynLibrary::TZRDynLibrary(std::string_view Name, const TPathList* Paths) : FLibName(Name) {
    // A failed load leaves the object without a handle, and Loaded() reports it.
    FLoaded = Load(Paths);
}

TZRDynLibrary::~TZRDynLibrary() {
    Unload();
}

std::string TZRDynLibrary::Name() const {
    return LibFileNamePart(FLibName);
}

bool TZRDynLibrary::TryLoad(const std::string& Path) {
    FHandle = krx::platform::LoadModule(NativePath(Path));
    if (FHandle != nullptr) {
        FFullName = NativePath(Path);
    }
    return FHandle != nullptr;
}

bool TZRDynLibrary::Load(const TPathList* Paths) {
    // Both are reset first, so a failed search leaves no handle and an empty full name.
    FHandle = nullptr;
    FFullName.clear();
    const std::string name = Name();
    if (name.empty()) {
        LibManager().Error("Empty library name!", "", this);
        // The caller reports the OS error text next; it names the reason, not an older failure.
        krx::platform::SetLastErrorCode(EINVAL);
        return false;
    }
    // A name that carries a folder is first tried as given. "lib/x.so" tries "lib/x.so", then each
    // folder plus "x.so", then the system search for "x.so".
    if (name != FLibName && TryLoad(FLibName)) {
        return true;
    }
    if (Paths != nullptr) {
        for (const auto& folder : *Paths) {
            std::string candidate = folder;
            if (candidate.empty() || !IsPathSeparator(candidate.back())) {
                candidate += '/';
            }
            if (TryLoad(candidate + name)) {
                return true;
            }
        }
    }
    // This is the last resort. The full name then comes from the module that was found, not from
    // the name given.
    FHandle = krx::platform::LoadModuleByName(name);
    if (FHandle != nullptr) {
        FFullName = ModuleFileName(FHandle);
    }
    return FHandle != nullptr;
}

bool TZRDynLibrary::Unload() {
    if (FHandle == nullptr) {
        return true;
    }
    // Bound variables are nulled before the module is freed, so none of them is left holding an
    // address inside it.
    ClearPoints();
    bool ok = false;
    try {
        ok = krx::platform::FreeModule(FHandle);
    } catch (...) {
        ok = false;
    }
    // The handle is cleared even when freeing failed, so the destructor does not free it a second
    // time.
    FHandle = nullptr;
    return ok;
}

bool TZRDynLibrary::LoadProcs(const TProcPoints& Procs, const TProcNames& Names) {
    if (FHandle == nullptr) {
        LibManager().Error("Library " + Name() + " not loaded!", "", this);
        return false;
    }
    if (Procs.size() != Names.size()) {
        LibManager().Error(Name() + ": Names and procedures count do not match!", "", this);
        return false;
    }
    if (Procs.empty()) {
        return true;
    }
    // Every variable is nulled first, so a name that does not resolve leaves null rather than an
    // old address.
    for (void** variable : Procs) {
        if (variable != nullptr) {
            *variable = nullptr;
        }
    }
    bool all = true;
    for (std::size_t i = 0; i < Procs.size(); ++i) {
        void* address = krx::platform::ModuleExport(FHandle, Names[i]);
        if (Procs[i] != nullptr) {
            *Procs[i] = address;
        }
        // Lookups go on past a failure so that every name that resolves still gets bound. The
        // result is true only when each slot is non-null and each name resolved.
        all = all && Procs[i] != nullptr && address != nullptr;
    }
    // A partial binding is recorded as well, so unloading still nulls whatever was bound.
    FPoints.push_back(Procs);
    return all;
}

void TZRDynLibrary::RemovePoints(const TProcPoints& Procs) {
    // A binding is identified by the variables it points to.
    const auto it = std::find(FPoints.begin(), FPoints.end(), Procs);
    // Only the first matching record is erased.
    if (it != FPoints.end()) {
        FPoints.erase(it);
    }
}

void TZRDynLibrary::ClearPoints() {
    // The records stay in FPoints; only the variables are nulled.
    for (const auto& procs : FPoints) {
        for (void** variable : procs) {
            if (variable != nullptr) {
                *variable = nullptr;
            }
        }
    }
}

// --- TZRLibManager::TZRLibList --------------------------------------------------------------

TZRDynLibrary* TZRLibManager::TZRLibList::FindByName(std::string_view Name) const {
    // Entries are compared by file-name part, so "dir/a.so" and "a.so" find the same library.
    const std::string name = LibFileNamePart(Name);
    for (const auto& library : FItems) {
        if (library->Name() == name) {
            return library.get();
        }
    }
    return nullptr;
}

void TZRLibManager::TZRLibList::Add(std::unique_ptr<TZRDynLibrary> Library) {
    FItems.push_back(std::move(Library));
}

bool TZRLibManager::TZRLibList::Remove(TZRDynLibrary* Library) {
    const auto it = std::find_if(FItems.begin(), FItems.end(),
                                 [&](const auto& Item) { return Item.get() == Library; });
    if (it == FItems.end()) {
        return false;
    }
    // Take it out of the list before unloading, so the list never shows a library being freed.
    std::unique_ptr<TZRDynLibrary> removed = std::move(*it);
    FItems.erase(it);
    // Destroying the library unloads it.
    removed.reset();
    return true;
}

void TZRLibManager::TZRLibList::Clear() {
    // Libraries are removed newest first, and each one leaves the list before it is destroyed.
    while (!FItems.empty()) {
        std::unique_ptr<TZRDynLibrary> removed = std::move(FItems.back());
        FItems.pop_back();
    }
}

// --- TZRLibManager --------------------------------------------------------------------------

TZRLibManager::TZRLibManager() = default;

TZRLibManager::TZRLibManager(bool OwnList) : TZRLibManager() {
    if (OwnList) {
        FLibraries = std::make_unique<TZRLibList>();
    }
}

TZRLibManager::~TZRLibManager() {
    // Setting this flag stops Error from throwing while the manager is being destroyed.
    FDestroying = true;
    try {
        // A manager sharing the global list only unbinds its last variables; it does not unload
        // the shared libraries.
        if (!FLastProcs.empty()) {
            RemovePoints(FLastProcs);
        }
        if (FLibraries) {
            FLibraries->Clear();
        }
    } catch (...) {
        // Nothing may escape a destructor; the libraries are gone either way.
    }
}

bool TZRLibManager::Load(std::string_view Name, const TPathList* Paths, const TProcPoints& Procs,
                         const TProcNames& Names) {
    // Environment variables are expanded before the lookup, so the expanded name is the one
    // compared and loaded.
    const std::string name = ExpandEnvVars(Name);
    std::lock_guard guard(LibLock());
    TZRDynLibrary* library = AcquireLibrary(name, Paths);
    return BindProcs(library, Procs, Names);
}

bool TZRLibManager::Release(std::string_view Name) {
    std::lock_guard guard(LibLock());
    return ReleaseLibrary(Libraries().FindByName(Name));
}

TZRDynLibrary* TZRLibManager::AcquireLibrary(std::string_view Name, const TPathList* Paths) {
    // A library that is already loaded is reused. Each successful acquire adds one use, so two
    // Loads followed by one Release keep it loaded.
    TZRDynLibrary* library = Libraries().FindByName(Name);
    if (library == nullptr) {
        library = OpenLibrary(Name, Paths);
    }
    if (library != nullptr) {
        ++library->FRefCount;
    }
    return library;
}

TZRDynLibrary* TZRLibManager::OpenLibrary(std::string_view Name, const TPathList* Paths) {
    if (Paths == nullptr) {
        // With no folder list given, the manager's own list is used; it is created empty on first
        // use.
        Paths = &this->Paths();
    }
    std::unique_ptr<TZRDynLibrary> library;
    std::exception_ptr failure;
    try {
        library = std::make_unique<TZRDynLibrary>(Name, Paths);
    } catch (...) {
        // An exception from the constructor is held, so the failure is still reported before it is
        // raised again.
        failure = std::current_exception();
    }
    TZRDynLibrary* result = nullptr;
    if (library && library->Loaded()) {
        result = library.get();
        const std::string libName = result->Name();
        const std::string fullName = result->FullName();
        Libraries().Add(std::move(library));
        Info("Library loaded: " + libName, fullName);
    } else {
        // The error text is read right after the failed load, before reset or Error can change the
        // thread's error code.
        const std::string details = SysErrorText(0);
        library.reset();
        Error("Failed to load library " + std::string(Name), details);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return result;
}

bool TZRLibManager::BindProcs(TZRDynLibrary* Library, const TProcPoints& Procs,
                              const TProcNames& Names) {
    if (Library == nullptr) {
        return false; // the load failure was reported already
    }
    const bool ok = Library->LoadProcs(Procs, Names);
    if (ok) {
        // Only a manager without its own list remembers its last binding; its destructor unbinds
        // it.
        if (!FLibraries) {
            FLastProcs = Procs;
        }
    } else {
        Error("Failed to load procedures from " + Library->Name(), "");
    }
    return ok;
}

bool TZRLibManager::ReleaseLibrary(TZRDynLibrary* Library) {
    if (Library == nullptr) {
        return false;
    }
    --Library->FRefCount;
    // The library is closed only when its last use is released. A name that is not found returns
    // false.
    if (Library->FRefCount > 0) {
        return true;
    }
    return CloseLibrary(Library);
}

bool TZRLibManager::CloseLibrary(TZRDynLibrary* Library) {
    // The name is read before Remove, because Remove destroys the library.
    const std::string name = Library != nullptr ? Library->Name() : std::string();
    if (Libraries().Remove(Library)) {
        Info("Unloaded library " + name, "");
        return true;
    }
    Error("Failed to unload " + name, SysErrorText(0));
    return false;
}

void TZRLibManager::RemovePoints(const TProcPoints& Procs) {
    auto& list = Libraries();
    for (std::size_t i = 0; i < list.Count(); ++i) {
        list.Items(i)->RemovePoints(Procs);
    }
}

TZRLibManager::TZRLibList& TZRLibManager::Libraries() {
    // The global manager always owns its list, so this forwarding ends there.
    return FLibraries ? *FLibraries : LibManager().Libraries();
}

TPathList& TZRLibManager::Paths() {
    if (!FPaths) {
        FPaths = std::make_unique<TPathList>();
    }
    return *FPaths;
}

void TZRLibManager::Error(const std::string& Text, const std::string& Details,
                          const TObject* Sender) {
    if (Sender == nullptr) {
        Sender = this;
    }
    // An own handler comes first; otherwise a manager sharing the global list uses the global
    // handler. The exception, when RaiseErrors is set, is thrown after the handler has run, with
    // text such as "Class: Text (Details)".
    if (OnError) {
        OnError(Sender, Text, Details);
    } else if (!FLibraries && this != &LibManager() && LibManager().OnError) {
        LibManager().OnError(Sender, Text, Details);
    }
    if (RaiseErrors && !FDestroying) {
        throw ELibException(std::string(Sender->ClassName()) + ": " + Text + " (" + Details + ")");
    }
}

void TZRLibManager::Info(const std::string& Text, const std::string& Details,
                         const TObject* Sender) {
    if (Sender == nullptr) {
        Sender = this;
    }
    if (OnInfo) {
        OnInfo(Sender, Text, Details);
    } else if (!FLibraries && this != &LibManager()) {
        // This forwards to the global manager's Info, which then uses its own OnInfo.
        LibManager().Info(Text, Details, Sender);
    }
}

TZRLibManager& LibManager() {
    // The global manager owns the list that every manager without its own list uses.
    static TZRLibManager manager(true);
    return manager;
}

bool LibLoad(std::string_view Name, const TPathList* Paths, const TProcPoints& Procs,
             const TProcNames& Names) {
    return LibManager().Load(Name, Paths, Procs, Names);
}

bool LibFree(std::string_view Name) {
    return LibManager().Release(Name);
}

// --- Text and file routines -----------------------------------------------------------------

std::string UniqueFileName(std::string_view FileName) {
    std::error_code ec;
    const std::string name(FileName);
    // The name is returned unchanged only when it surely does not exist; an existing name, or one
    // whose check fails, gets a number.
    if (!std::filesystem::exists(name, ec) && !ec) {
        return name;
    }
    // The extension is the last dot of the file-name part, never a dot in a folder name.
    const auto slash = name.find_last_of("\\/");
    auto dot = name.rfind('.');
    // "dir.v2/report" has no extension and becomes "dir.v2/report_1"; "a/b.txt" becomes
    // "a/b_1.txt".
    if (dot != std::string::npos && slash != std::string::npos && dot < slash) {
        dot = std::string::npos;
    }
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    // Numbers are tried from 1 upward, and the first name that does not exist is returned.
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate = stem + "_" + std::to_string(n) + extension;
        if (!std::filesystem::exists(candidate, ec)) {
            return candidate;
        }
    }
}

std::string SysErrorText(int Code) {
    // Code 0 means the thread's current error. The result reads "(code) text".
    if (Code == 0) {
        // Read both before anything else can change the thread's error.
        const int last = krx::platform::LastErrorCode();
        const std::string text = krx::platform::LastLoaderError();
        return "(" + std::to_string(last) + ") " + text;
    }
    return "(" + std::to_string(Code) + ") " + krx::platform::ErrorCodeText(Code);
}

std::size_t PosText(std::string_view SubStr, std::string_view S, std::size_t Offset) {
    // Offset and the result are 1-based, and 0 means not found. An empty SubStr, an Offset of 0,
    // or a SubStr too long to fit from Offset also give 0.
    if (SubStr.empty() || Offset < 1 || SubStr.size() + Offset - 1 > S.size()) {
        return 0;
    }
    const auto lower = [](char C) {
        // Case is folded for ASCII letters only.
        return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
    };
    // For example, PosText("B", "abc", 1) returns 2.
    for (std::size_t i = Offset - 1; i + SubStr.size() <= S.size(); ++i) {
        std::size_t k = 0;
        while (k < SubStr.size() && lower(S[i + k]) == lower(SubStr[k])) {
            ++k;
        }
        if (k == SubStr.size()) {
            return i + 1;
        }
    }
    return 0;
}

std::string SplitFirst(std::string& S, std::string_view Delimiter) {
    // With an empty or missing delimiter, the whole string is the token and S becomes empty. With
    // S "a,b,c" and ",", the result is "a" and S becomes "b,c".
    const auto pos = Delimiter.empty() ? std::string::npos : S.find(Delimiter);
    std::string token;
    if (pos == std::string::npos) {
        token = std::move(S);
        S.clear();
        return token;
    }
    token = S.substr(0, pos);
    S.erase(0, pos + Delimiter.size());
    return token;
}

std::string ExtractBetween(std::string_view S, std::string_view StartMark, std::string_view EndMark,
                           std::int64_t& StartPos, std::int64_t& EndPos) {
    const auto pos = [&](std::string_view Mark, std::int64_t From) -> std::int64_t {
        // A start position below 1 counts as not found.
        return From < 1
                   ? 0
                   : static_cast<std::int64_t>(PosText(Mark, S, static_cast<std::size_t>(From)));
    };
    // With an empty StartMark, the content starts at the given StartPos.
    if (!StartMark.empty()) {
        StartPos = pos(StartMark, StartPos);
    }
    if (StartPos <= 0) {
        EndPos = 0;
        return {};
    }
    // Both positions are 1-based and inclusive. For "x[ab]y" with marks "[" and "]" and StartPos
    // 1, the start mark is found at 2, so StartPos becomes 3; EndPos becomes 5 - 1 = 4, and the
    // result is "ab".
    StartPos += static_cast<std::int64_t>(StartMark.size());
    EndPos = pos(EndMark, StartPos);
    if (EndPos <= 0) {
        return {};
    }
    --EndPos;
    // Adjacent marks, as in "[]", leave EndPos below StartPos, and the result is empty.
    if (EndPos < StartPos || static_cast<std::uint64_t>(StartPos) > S.size()) {
        return {};
    }
    return std::string(S.substr(static_cast<std::size_t>(StartPos - 1),
                                static_cast<std::size_t>(EndPos - StartPos + 1)));
}
