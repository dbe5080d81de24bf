#include "localstorage/U_LocalStorage.h"

#include "logging/U_LogFile.h"
#include "settings/U_DelimitedText.h"
#include "support/ZRObject.h"
#include "support/ZRSysTools.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

namespace {

KRX_DECLARE_EXCEPTION(ESQLiteError, Exception);

constexpr std::string_view LogCategory = "LocalStorage";

// The browser profile's local-storage folder on this system, before expansion.
constexpr std::string_view LocalStorageTemplate = "%AppData%/google-chrome/Default/Local Storage";

constexpr std::string_view PortKey = "KRXPluginHost_Port";
constexpr std::string_view FileExtension = ".localstorage";

// Run in every write, it creates the table only when missing, so an existing file keeps its rows;
// UNIQUE ... ON CONFLICT REPLACE keeps one row per key.
constexpr std::string_view SchemaStatement =
    "CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT "
    "NULL ON CONFLICT FAIL);";
// Head, key, Middle, hex text and Tail join into one statement, e.g. for port 443: insert or
// replace into ItemTable (key, value) values ('KRXPluginHost_Port', cast(x'340034003300' as
// BLOB));
constexpr std::string_view RowStatementHead =
    "insert or replace into ItemTable (key, value) values ('";
constexpr std::string_view RowStatementMiddle = "', cast(x'";
constexpr std::string_view RowStatementTail = "' as BLOB));";

constexpr std::string_view HttpScheme = "http://";
constexpr std::string_view HttpsScheme = "https://";

// Main thread only, like everything in this unit.
std::string FolderOverride;
// Read by TSQLite3Connection::Open, so a change applies from the next opened file on.
int BusyTimeoutMs = DefaultSQLiteBusyTimeoutMs;

void Log(std::string_view Text, std::uint8_t Level, std::string_view Data = {}) noexcept {
    WriteLog(nullptr, Text, Level, LogCategory, Data);
}

void LogException(std::string_view Text, const std::exception& E) noexcept {
    WriteLogException(nullptr, Text, E, LogCategory);
}

// ---- Text helpers ------------------------------------------------------------------------

char AsciiLower(char C) noexcept {
    // Only 'A'..'Z' move (by the 32 between the ASCII cases); bytes of multi-byte UTF-8 characters
    // stay as they are.
    return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C;
}

std::string AsciiLowerText(std::string_view S) {
    std::string Result(S);
    std::transform(Result.begin(), Result.end(), Result.begin(), AsciiLower);
    return Result;
}

// Position of the first occurrence of Needle (lower case) in S, ignoring ASCII letter case.
std::size_t FindNoCase(std::string_view S, std::string_view Needle) {
    // Only S is lowered, so Needle must already be lower case; lowering keeps the length, so a
    // position found here is also a position in S.
    return AsciiLowerText(S).find(Needle);
}

// Replaces the first occurrence of Needle (lower case), ignoring letter case.
std::string ReplaceFirstNoCase(std::string_view S, std::string_view Needle, std::string_view With) {
    std::string Result(S);
    const std::size_t At = FindNoCase(S, Needle);
    if (At != std::string_view::npos) {
        // Because lowering keeps the length, Needle.size() is also the length of the matched text
        // in S.
        Result.replace(At, Needle.size(), With);
    }
    return Result;
}

// Blanks and control characters at both ends go, as in the domain setting's own trimming.
std::string_view TrimText(std::string_view S) noexcept {
    // Every byte up to 0x20 counts, tabs, CR and LF included; the unsigned cast keeps bytes of
    // 0x80 and above from counting.
    const auto IsBlank = [](char C) { return static_cast<unsigned char>(C) <= ' '; };
    while (!S.empty() && IsBlank(S.front())) {
        S.remove_prefix(1);
    }
    while (!S.empty() && IsBlank(S.back())) {
        S.remove_suffix(1);
    }
    return S;
}

// An item without its scheme: the first "http://" and then the first "https://" removed,
// wherever they stand. Origin maps a position of the result back into the item.
struct TSchemeless {
    std::string Text;
    std::size_t Removed[2]{std::string_view::npos, std::string_view::npos};
    std::size_t Length[2]{HttpScheme.size(), HttpsScheme.size()};

    explicit TSchemeless(std::string_view Item) : Text(Item) {
        const std::string_view Schemes[2] = {HttpScheme, HttpsScheme};
        for (int I = 0; I < 2; ++I) {
            Removed[I] = FindNoCase(Text, Schemes[I]);
            if (Removed[I] != std::string_view::npos) {
                Text.erase(Removed[I], Schemes[I].size());
            }
        }
    }

    [[nodiscard]] std::size_t Origin(std::size_t Pos) const noexcept {
        for (int I = 1; I >= 0; --I) {
            if (Removed[I] != std::string_view::npos && Pos >= Removed[I]) {
                Pos += Length[I];
            }
        }
        return Pos;
    }
};

// ---- SQLite connection and transaction ----------------------------------------------------

struct TSQLiteCloser {
    // Used when Open fails and when the field is reset; Close itself releases the handle first and
    // calls sqlite3_close itself.
    void operator()(sqlite3* Db) const noexcept { sqlite3_close_v2(Db); }
};

std::string SQLiteMessage(sqlite3* Db, int Code, std::string_view What) {
    std::string Text(What);
    Text += ": ";
    Text += Db != nullptr ? sqlite3_errmsg(Db) : sqlite3_errstr(Code);
    return Text;
}

// One database file at a time: DatabaseName names it, Open opens or creates it.
class TSQLite3Connection {
public:
    std::string DatabaseName;

    [[nodiscard]] bool Connected() const noexcept { return FDb != nullptr; }
    [[nodiscard]] sqlite3* Handle() const noexcept { return FDb.get(); }

    void Open() {
        Close();
        sqlite3* Raw = nullptr;
        // sqlite3_open_v2 can hand back a handle even on failure; wrapping it in Db first closes
        // it on the throw, and its error text goes into the message.
        const int Code = sqlite3_open_v2(DatabaseName.c_str(), &Raw,
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        std::unique_ptr<sqlite3, TSQLiteCloser> Db(Raw);
        if (Code != SQLITE_OK) {
            throw ESQLiteError(SQLiteMessage(Raw, Code, "Cannot open " + DatabaseName));
        }
        // Extended codes give error texts and codes finer detail than the primary codes.
        sqlite3_extended_result_codes(Raw, 1);
        sqlite3_busy_timeout(Raw, BusyTimeoutMs);
        FDb = std::move(Db);
    }

    // sqlite3_exec finalizes its statements itself, so closing never finds one left open.
    void Close() {
        if (FDb == nullptr) {
            return;
        }
        // Released first, so the field is empty whatever the close returns. On failure,
        // sqlite3_close_v2 leaves the handle to be freed once nothing uses it; the message reads
        // only the code, since the handle is no longer ours.
        sqlite3* Raw = FDb.release();
        const int Code = sqlite3_close(Raw);
        if (Code != SQLITE_OK) {
            sqlite3_close_v2(Raw);
            throw ESQLiteError(SQLiteMessage(nullptr, Code, "Cannot close " + DatabaseName));
        }
    }

    void Execute(const std::string& Sql) {
        if (FDb == nullptr) {
            throw ESQLiteError("Database not open");
        }
        char* Error = nullptr;
        // SQLite allocates the error text; it is copied before sqlite3_free and the throw.
        const int Code = sqlite3_exec(FDb.get(), Sql.c_str(), nullptr, nullptr, &Error);
        if (Code != SQLITE_OK) {
            std::string Text = Error != nullptr ? Error : sqlite3_errstr(Code);
            sqlite3_free(Error);
            throw ESQLiteError(Text);
        }
    }

private:
    std::unique_ptr<sqlite3, TSQLiteCloser> FDb;
};

// The transaction of the connection; active while SQLite itself says a transaction is open,
// so a statement that made SQLite roll back on its own is not rolled back twice.
class TSQLTransaction {
public:
    TSQLite3Connection* Database = nullptr;

    [[nodiscard]] bool Active() const noexcept {
        // Autocommit 0 means SQLite has an open transaction; after SQLite rolls back on its own it
        // reads nonzero again.
        return Database != nullptr && Database->Connected() &&
               sqlite3_get_autocommit(Database->Handle()) == 0;
    }
    void StartTransaction() { Connection().Execute("BEGIN"); }
    void Commit() { Connection().Execute("COMMIT"); }
    void Rollback() { Connection().Execute("ROLLBACK"); }

private:
    TSQLite3Connection& Connection() const {
        if (Database == nullptr) {
            throw ESQLiteError("Transaction without a database");
        }
        return *Database;
    }
};

// Exist only between InitSQLite and DoneSQLite of one publication; main thread only.
std::unique_ptr<TSQLite3Connection> Connection;
// Transaction->Database points into Connection; DoneSQLite resets both together.
std::unique_ptr<TSQLTransaction> Transaction;

} // namespace

// ---- Settings for tests --------------------------------------------------------------------

void SetSQLiteBusyTimeout(int Milliseconds) noexcept {
    // Zero passes through: SQLite then reports a locked file at once instead of waiting.
    BusyTimeoutMs = Milliseconds < 0 ? DefaultSQLiteBusyTimeoutMs : Milliseconds;
}

int SQLiteBusyTimeout() noexcept {
    return BusyTimeoutMs;
}

void SetLocalStorageFolder(std::string_view Folder) {
    FolderOverride = Folder;
}

// ---- Folder --------------------------------------------------------------------------------

std::string LocalStorageFolder() {
    // An empty override means the template with its environment variables expanded.
    std::string Folder =
        FolderOverride.empty() ? ExpandEnvVars(LocalStorageTemplate) : FolderOverride;
    constexpr char Separator = static_cast<char>(std::filesystem::path::preferred_separator);
    // The trailing separator lets callers append a file name directly; an empty result becomes the
    // separator alone.
    if (Folder.empty() || Folder.back() != Separator) {
        Folder += Separator;
    }
    return Folder;
}

bool LocalStorageExists(bool LogIfMissing) noexcept {
    try {
        const std::string Folder = LocalStorageFolder();
        std::error_code Error;
        // The error_code overload does not throw; an error reading the folder counts as missing.
        if (std::filesystem::is_directory(Folder, Error)) {
            return true;
        }
        if (LogIfMissing) {
            Log("LocalStorage folder not found!", 1, Folder);
        }
    } catch (const std::exception& E) {
        LogException("LocalStorageExists", E);
    }
    return false;
}

// ---- Entries -------------------------------------------------------------------------------

std::vector<std::string> BuildEntryList(std::string_view Domains) {
    std::vector<std::string> Entries = DelimitedSplit(Domains, ';', '"');
    std::size_t Index = 0;
    while (Index < Entries.size()) {
        std::string Item(TrimText(Entries[Index]));
        // Blank items are erased without advancing Index, so the next item moves into this slot.
        if (Item.empty()) {
            Entries.erase(Entries.begin() + static_cast<std::ptrdiff_t>(Index));
            continue;
        }
        // Pages publish per origin, so a path in the setting is dropped.
        const TSchemeless Bare(Item);
        // The slash is searched for in the text without its scheme, so the "//" after "http:" is
        // not taken for a path.
        if (const std::size_t Slash = Bare.Text.find('/'); Slash != std::string::npos) {
            Log("Domain with path! (" + Item + ")", 1);
            Item.erase(Bare.Origin(Slash));
        }
        // The browser names a default port 0.
        const std::string Host = TSchemeless(Item).Text;
        const std::size_t Colon = Host.find(':');
        if (Colon == std::string::npos && !Host.empty()) {
            Item += ":0";
        } else if (Host.empty() || Colon + 1 == Host.size()) {
            Log("Domain without port! (" + Item + ")", 1);
            Item += "0";
        }
        const std::string Lower = AsciiLowerText(Item);
        if (Lower.starts_with(HttpScheme) || Lower.starts_with(HttpsScheme)) {
            Entries[Index] = Item;
            Index += 1;
        } else {
            Entries[Index] = std::string(HttpScheme) + Item;
            Entries.insert(Entries.begin() + static_cast<std::ptrdiff_t>(Index) + 1,
                           std::string(HttpsScheme) + Item);
            Index += 2;
        }
    }
    std::string Listing;
    for (const std::string& Entry : Entries) {
        Listing += Entry;
        Listing += "\r\n";
    }
    Log("Writing port for domains", 2, Listing);
    return Entries;
}

std::string LocalStorageFileName(std::string_view Entry) {
    std::string Base = ReplaceFirstNoCase(Entry, HttpScheme, "http_");
    Base = ReplaceFirstNoCase(Base, HttpsScheme, "https_");
    std::replace(Base.begin(), Base.end(), ':', '_');
    // Without separators the name cannot leave the folder, whatever the setting holds.
    std::erase_if(Base, [](char C) { return C == '/' || C == '\\'; });
    return Base + std::string(FileExtension);
}

std::string PortToHex(std::int32_t Port) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string Hex;
    // Each character becomes two hex digits of its byte and then "00", the high byte of a UTF-16LE
    // unit; '-' of a negative port is coded the same way.
    for (const char C : std::to_string(Port)) {
        // Decimal digits and the minus sign are single UTF-16 code units below 0x80.
        const auto Unit = static_cast<unsigned char>(C);
        Hex += Digits[Unit >> 4];
        Hex += Digits[Unit & 0x0F];
        Hex += "00";
    }
    return Hex;
}

// ---- SQLite steps --------------------------------------------------------------------------

void InitSQLite() noexcept {
    Log("Initializing SQLite...", 2);
    try {
        // Calling it again after a successful start returns SQLITE_OK, so every publication may
        // call it.
        if (const int Code = sqlite3_initialize(); Code != SQLITE_OK) {
            throw ESQLiteError(SQLiteMessage(nullptr, Code, "Cannot initialize SQLite"));
        }
        if (Connection == nullptr) {
            Connection = std::make_unique<TSQLite3Connection>();
        }
        if (Transaction == nullptr) {
            Transaction = std::make_unique<TSQLTransaction>();
        }
        // Set on every call, so a connection created here is always the one the transaction works
        // on.
        Transaction->Database = Connection.get();
        Log("SQLite initialized", 2);
    } catch (const std::exception& E) {
        LogException("Initializing SQLite", E);
    }
}

void DoneSQLite() noexcept {
    Log("Finalizing SQLite...", 2);
    try {
        // Rolled back only when SQLite still holds an open transaction; the resets below run even
        // when the close threw.
        if (Transaction != nullptr && Transaction->Active()) {
            Transaction->Rollback();
        }
        if (Connection != nullptr) {
            Connection->Close();
        }
    } catch (const std::exception& E) {
        LogException("Finalizing SQLite", E);
    }
    Transaction.reset();
    Connection.reset();
    Log("SQLite finalized", 2);
}

bool OpenStorage(const std::string& FileName) noexcept {
    try {
        if (Connection == nullptr || Transaction == nullptr) {
            throw ESQLiteError("SQLite connection not created");
        }
        // The previous file is closed before the name changes; if that close throws, Open is
        // skipped and the result below is false.
        Connection->Close();
        Connection->DatabaseName = FileName;
        Connection->Open();
    } catch (const std::exception& E) {
        LogException("SQLite DB open", E);
    }
    // The result is read from the connection's state, so a logged failure anywhere above gives
    // false.
    return Connection != nullptr && Transaction != nullptr && Connection->Connected();
}

void WritePort(std::string_view Entry, std::int32_t Port) noexcept {
    try {
        const std::string FileName = LocalStorageFolder() + LocalStorageFileName(Entry);
        Log("LocalStorage for domain " + std::string(Entry), 3, FileName);
        if (!OpenStorage(FileName)) {
            return;
        }
        try {
            // Schema and row go in one transaction, so a file is either left unchanged or gets
            // both.
            Transaction->StartTransaction();
            Connection->Execute(std::string(SchemaStatement));
            Connection->Execute(std::string(RowStatementHead) + std::string(PortKey) +
                                std::string(RowStatementMiddle) + PortToHex(Port) +
                                std::string(RowStatementTail));
            Transaction->Commit();
            Log("Port written: " + std::string(Entry), 2);
        } catch (const std::exception& E) {
            LogException("SQLite execute", E);
            try {
                // After a failed statement SQLite may already have ended the transaction; Active
                // checks, so ROLLBACK is not sent without one.
                if (Transaction->Active()) {
                    Transaction->Rollback();
                }
            } catch (const std::exception& RollbackError) {
                LogException("SQLite execute", RollbackError);
            }
        }
        // Runs after both commit and rollback; a failing close is logged by the outer handler.
        Connection->Close();
    } catch (const std::exception& E) {
        LogException("SQLite execute", E);
    }
}

void PublishPort(std::string_view Domains, std::int32_t Port) noexcept {
    // Neither case starts SQLite, and a missing folder is not logged here, as LogIfMissing is
    // false.
    if (TrimText(Domains).empty() || !LocalStorageExists(false)) {
        return;
    }
    try {
        std::vector<std::string> Entries;
        InitSQLite();
        try {
            Entries = BuildEntryList(Domains);
            for (const std::string& Entry : Entries) {
                if (!Entry.empty()) {
                    WritePort(Entry, Port);
                }
            }
        } catch (const std::exception& E) {
            LogException("PublishPort", E);
        }
        // The inner handler catches failures of building and writing, so DoneSQLite still runs and
        // releases the connection.
        DoneSQLite();
    } catch (const std::exception& E) {
        LogException("PublishPort", E);
    }
}
