#pragma once

#include "platform/Platform.h"
#include "support/ZRObject.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Each element is the address of one procedure variable of the caller; binding stores an
// export's address (or null) into the variable it points to.
using TProcPoints = std::vector<void**>;
// Export names, index-aligned with a TProcPoints array.
using TProcNames = std::vector<std::string>;
// Directories to search for a library, in order.
using TPathList = std::vector<std::string>;

// Raised only when a manager's RaiseErrors switch is on.
KRX_DECLARE_EXCEPTION(ELibException, Exception);

// Signature of both manager events: (Sender, Text, Details).
using TLibMessageEvent =
    std::function<void(const TObject* Sender, const std::string& Text, const std::string& Details)>;

// One loaded library. Loads in its constructor; unloading (destructor) first sets every procedure
// variable it bound back to null.
class TZRDynLibrary : public TObject {
public:
    using TPointsList = std::vector<TProcPoints>;

    TZRDynLibrary(std::string_view Name, const TPathList* Paths);
    TZRDynLibrary(const TZRDynLibrary&) = delete;
    TZRDynLibrary& operator=(const TZRDynLibrary&) = delete;
    ~TZRDynLibrary() override;

    [[nodiscard]] const char* ClassName() const noexcept override { return "TZRDynLibrary"; }

    bool Load(const TPathList* Paths);
    bool Unload();
    // Binds Names to the variables of Procs; true when every variable got a non-null address.
    bool LoadProcs(const TProcPoints& Procs, const TProcNames& Names);
    // Withdraws the first recorded binding with the same variables.
    void RemovePoints(const TProcPoints& Procs);
    // Sets every variable of every recorded binding to null.
    void ClearPoints();

    // The file-name part of LibName: everything after the last backslash, slash or colon.
    [[nodiscard]] std::string Name() const;

    [[nodiscard]] krx::platform::TModuleHandle Handle() const noexcept { return FHandle; }
    [[nodiscard]] bool Loaded() const noexcept { return FLoaded; }
    // The path the module was actually loaded from; empty until loaded.
    [[nodiscard]] const std::string& FullName() const noexcept { return FFullName; }
    // The name as requested; may contain a directory part.
    [[nodiscard]] const std::string& LibName() const noexcept { return FLibName; }
    [[nodiscard]] std::int32_t RefCount() const noexcept { return FRefCount; }
    [[nodiscard]] const TPointsList& Points() const noexcept { return FPoints; }

private:
    friend class TZRLibManager;
    bool TryLoad(const std::string& Path);

    krx::platform::TModuleHandle FHandle = nullptr;
    bool FLoaded = false;
    std::string FFullName;
    std::string FLibName;
    std::int32_t FRefCount = 0;
    TPointsList FPoints;
};

// The file-name part of a library name: everything after the last backslash, slash or colon.
[[nodiscard]] std::string LibFileNamePart(std::string_view Name);

// Loads libraries by name, binds export lists, counts users, and unloads on the last release.
// Load and Release of every manager run under one process-wide lock; event assignment and the
// other operations are not guarded (the plug-in host calls them from the main thread).
class TZRLibManager : public TObject {
public:
    class TZRLibList {
    public:
        // The first listed library whose Name equals the file-name part of Name (case-sensitive).
        [[nodiscard]] TZRDynLibrary* FindByName(std::string_view Name) const;
        [[nodiscard]] std::size_t Count() const noexcept { return FItems.size(); }
        [[nodiscard]] TZRDynLibrary* Items(std::size_t Index) const {
            return FItems.at(Index).get();
        }
        void Add(std::unique_ptr<TZRDynLibrary> Library);
        // Removes (and so frees and unloads) the library; false when it was not listed.
        bool Remove(TZRDynLibrary* Library);
        void Clear();

    private:
        std::vector<std::unique_ptr<TZRDynLibrary>> FItems;
    };

    // Without an own list: works on the shared manager's list.
    TZRLibManager();
    // With an own list when OwnList is true.
    explicit TZRLibManager(bool OwnList);
    TZRLibManager(const TZRLibManager&) = delete;
    TZRLibManager& operator=(const TZRLibManager&) = delete;
    ~TZRLibManager() override;

    [[nodiscard]] const char* ClassName() const noexcept override { return "TZRLibManager"; }

    // Expands %VAR% references in Name, then acquires and binds the library under the lock.
    bool Load(std::string_view Name, const TPathList* Paths, const TProcPoints& Procs,
              const TProcNames& Names);
    // Releases the library listed under the file-name part of Name; false when not listed.
    bool Release(std::string_view Name);

    TZRDynLibrary* AcquireLibrary(std::string_view Name, const TPathList* Paths);
    TZRDynLibrary* OpenLibrary(std::string_view Name, const TPathList* Paths);
    bool BindProcs(TZRDynLibrary* Library, const TProcPoints& Procs, const TProcNames& Names);
    bool ReleaseLibrary(TZRDynLibrary* Library);
    bool CloseLibrary(TZRDynLibrary* Library);
    void RemovePoints(const TProcPoints& Procs);

    [[nodiscard]] TZRLibList& Libraries();
    [[nodiscard]] TPathList& Paths();

    void Error(const std::string& Text, const std::string& Details,
               const TObject* Sender = nullptr);
    void Info(const std::string& Text, const std::string& Details, const TObject* Sender = nullptr);

    TLibMessageEvent OnError;
    TLibMessageEvent OnInfo;
    bool RaiseErrors = false;

    [[nodiscard]] bool Destroying() const noexcept { return FDestroying; }
    [[nodiscard]] const TProcPoints& LastProcs() const noexcept { return FLastProcs; }

private:
    std::unique_ptr<TPathList> FPaths;
    std::unique_ptr<TZRLibList> FLibraries;
    TProcPoints FLastProcs;
    bool FDestroying = false;
};

// The shared manager (created on first use, lives until process exit).
[[nodiscard]] TZRLibManager& LibManager();

// The shared manager's Load and Release.
bool LibLoad(std::string_view Name, const TPathList* Paths, const TProcPoints& Procs,
             const TProcNames& Names);
bool LibFree(std::string_view Name);

// --- Text and file routines -----------------------------------------------------------------

// FileName when no such file exists, else the first free "name_<n>.ext" for n = 1, 2, ...
[[nodiscard]] std::string UniqueFileName(std::string_view FileName);
// "(" code ") " and the system's message for it; Code 0 = the calling thread's last OS error.
[[nodiscard]] std::string SysErrorText(int Code);
// 1-based position of SubStr in S at or after Offset, ignoring ASCII letter case; 0 = none.
[[nodiscard]] std::size_t PosText(std::string_view SubStr, std::string_view S, std::size_t Offset);
// Cuts the text before the first Delimiter (case-sensitive) off S and returns it; without a
// Delimiter all of S is the token and S becomes empty.
std::string SplitFirst(std::string& S, std::string_view Delimiter);
// The text between StartMark (searched from StartPos) and the next EndMark, both found ignoring
// ASCII letter case; StartPos and EndPos (1-based) come back as the value's first and last
// position, EndPos 0 when there is no value.
std::string ExtractBetween(std::string_view S, std::string_view StartMark, std::string_view EndMark,
                           std::int64_t& StartPos, std::int64_t& EndPos);
