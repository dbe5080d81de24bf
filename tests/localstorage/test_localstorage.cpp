/*
 * Tests the code that publishes a port number into local-storage SQLite files. The pure helpers
 * PortToHex, LocalStorageFileName and BuildEntryList are checked against tables. The remaining
 * tests run PublishPort against a temporary folder and read the files back directly through
 * SQLite, comparing rows, the stored schema and host log records. The fixture points the module at
 * a fresh folder, shortens the busy timeout and opens a numbered host log. TearDown restores the
 * folder and timeout and deletes the tree. StartLog and TakeLog bracket a single call, so its
 * records can be counted alone.
 */
#include "localstorage/U_LocalStorage.h"
#include "logging/U_LogFile.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// As SQLite keeps it: the statement without "IF NOT EXISTS".
constexpr std::string_view Schema =
    "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT "
    "NULL ON CONFLICT FAIL)";

// sqlite3_close_v2 accepts a null handle, so TDb can be destroyed whether or not a handle was ever
// stored.
struct TDbCloser {
    void operator()(sqlite3* Db) const noexcept { sqlite3_close_v2(Db); }
};
using TDb = std::unique_ptr<sqlite3, TDbCloser>;

TDb OpenDb(const fs::path& File) {
    sqlite3* Raw = nullptr;
    // The file is opened read-write without SQLITE_OPEN_CREATE, so a missing file fails instead of
    // being created.
    const int Code = sqlite3_open_v2(File.string().c_str(), &Raw, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite may hand back a handle even when opening fails. Wrapping it first ensures it is
    // closed before an empty TDb is returned.
    TDb Db(Raw);
    EXPECT_EQ(Code, SQLITE_OK) << File;
    return Code == SQLITE_OK ? std::move(Db) : TDb();
}

void Exec(sqlite3* Db, const std::string& Sql) {
    char* Error = nullptr;
    const int Code = sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, &Error);
    // sqlite3_exec may run several statements separated by ';'. The lock tests rely on this.
    EXPECT_EQ(Code, SQLITE_OK) << Sql << ": " << (Error != nullptr ? Error : "");
    // The error text belongs to SQLite and is freed here. Freeing a null pointer does nothing.
    sqlite3_free(Error);
}

using TRows = std::vector<std::pair<std::string, std::string>>;

// Every row of ItemTable: key and the value's raw bytes.
TRows ReadRows(const fs::path& File) {
    TRows Rows;
    const TDb Db = OpenDb(File);
    if (Db == nullptr) {
        return Rows;
    }
    sqlite3_stmt* Stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Db.get(), "SELECT key, value FROM ItemTable ORDER BY key", -1,
                                 &Stmt, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(Db.get());
    // A failed prepare leaves Stmt null, so the loop is skipped and sqlite3_finalize receives
    // null, which it ignores.
    while (Stmt != nullptr && sqlite3_step(Stmt) == SQLITE_ROW) {
        // Each value must be stored as a BLOB. A TEXT value with the same bytes still fails this
        // check.
        EXPECT_EQ(sqlite3_column_type(Stmt, 1), SQLITE_BLOB);
        const auto* Key = reinterpret_cast<const char*>(sqlite3_column_text(Stmt, 0));
        const auto* Value = static_cast<const char*>(sqlite3_column_blob(Stmt, 1));
        // The value is built with an explicit length because the UTF-16LE bytes contain zeros. A
        // zero-length blob can come back null and then becomes an empty string.
        Rows.emplace_back(Key != nullptr ? Key : "",
                          std::string(Value != nullptr ? Value : "",
                                      static_cast<std::size_t>(sqlite3_column_bytes(Stmt, 1))));
    }
    sqlite3_finalize(Stmt);
    return Rows;
}

// Returns the CREATE statement that SQLite stored for ItemTable. The result is empty if opening,
// preparing or finding the table fails.
std::string SchemaOf(const fs::path& File) {
    std::string Sql;
    const TDb Db = OpenDb(File);
    sqlite3_stmt* Stmt = nullptr;
    if (Db != nullptr &&
        sqlite3_prepare_v2(Db.get(), "SELECT sql FROM sqlite_master WHERE name = 'ItemTable'", -1,
                           &Stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(Stmt) == SQLITE_ROW) {
        Sql = reinterpret_cast<const char*>(sqlite3_column_text(Stmt, 0));
    }
    sqlite3_finalize(Stmt);
    return Sql;
}

// The value the browser reads: the decimal text as UTF-16LE code units.
std::string PortValue(std::string_view Decimal) {
    std::string Bytes;
    // "80" gives the four bytes '8', 0, '0', 0.
    for (const char C : Decimal) {
        Bytes += C;
        Bytes += '\0';
    }
    return Bytes;
}

TRows PortRow(std::string_view Decimal) {
    // This is the only row a publication leaves in a new file.
    return {{"KRXPluginHost_Port", PortValue(Decimal)}};
}

std::string ReadBytes(const fs::path& File) {
    // A missing file yields an empty string.
    std::ifstream In(File, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

class LocalStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device Random;
        // Random names are retried until create_directory reports a new directory, so no two runs
        // share a folder.
        do {
            Root = fs::temp_directory_path() /
                   ("krx-localstorage-" + std::to_string(Random()) + std::to_string(Random()));
        } while (!fs::create_directory(Root));
        Folder = Root / "Local Storage";
        fs::create_directory(Folder);
        fs::create_directory(Root / "log");
        SetLocalStorageFolder(Folder.string());
        // A 20 ms busy wait keeps the locked-file tests short. TearDown passes -1 to undo it.
        SetSQLiteBusyTimeout(20);
        StartLog();
    }

    void TearDown() override {
        // The log is closed before the tree holding its file is removed. Errors from remove_all
        // are ignored so that cleanup cannot fail the test.
        DestroyHostLog();
        SetLocalStorageFolder("");
        SetSQLiteBusyTimeout(-1);
        std::error_code Ignored;
        fs::remove_all(Root, Ignored);
    }

    // Names of everything in the folder.
    [[nodiscard]] std::set<std::string> Files() const {
        std::set<std::string> Names;
        for (const auto& Item : fs::directory_iterator(Folder)) {
            Names.insert(Item.path().filename().string());
        }
        return Names;
    }

    [[nodiscard]] fs::path FileOf(std::string_view Name) const { return Folder / Name; }

    // A fresh host log, so that a test can look at the records of one call alone.
    void StartLog() {
        ++LogNumber;
        // Each StartLog in a test gets a new numbered file, so records from earlier calls are
        // never read again.
        CreateHostLog((Root / "log" / ("host" + std::to_string(LogNumber) + ".log")).string());
        ASSERT_TRUE(HostLogIsActive());
    }

    // The records written since StartLog; the log is closed.
    static std::string TakeLog() {
        // The name is taken before DestroyHostLog closes the log. An empty name gives empty text.
        const std::string Name = HostLogCurrentFileName();
        DestroyHostLog();
        return Name.empty() ? std::string() : ReadBytes(Name);
    }

    static std::size_t Count(const std::string& Text, std::string_view What) {
        std::size_t Found = 0;
        // The search restarts one character after each hit, so overlapping matches count: "aaa"
        // holds "aa" twice.
        for (auto At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1)) {
            ++Found;
        }
        return Found;
    }

    int LogNumber = 0;
    fs::path Root;
    fs::path Folder;
};

// ---- Pure pieces ---------------------------------------------------------------------------

TEST(PortToHex, EncodesDecimalTextAsUtf16LittleEndianHex) {
    // Each expected string is the PortValue bytes written as uppercase hex, two digits per byte,
    // so each character of the decimal text, the minus sign included, adds four digits. INT_MIN
    // gives the longest text.
    const struct {
        std::int32_t Port;
        const char* Hex;
    } Cases[] = {
        {80, "38003000"},
        {0, "3000"},
        {11754, "31003100370035003400"},
        {11755, "31003100370035003500"},
        {-5, "2D003500"},
        {INT_MIN, "2D003200310034003700340038003300360034003800"},
    };
    for (const auto& Case : Cases) {
        EXPECT_EQ(PortToHex(Case.Port), Case.Hex) << Case.Port;
    }
}

// The scheme is lowercased and the host keeps its case. "://" and the port colon each become one
// underscore. Slashes and backslashes are dropped, so dots survive but no name contains a
// separator.
TEST(LocalStorageFileName, MapsEntryToOneNameWithoutSeparators) {
    const struct {
        const char* Entry;
        const char* File;
    } Cases[] = {
        {"http://example.com:0", "http_example.com_0.localstorage"},
        {"https://example.org:8443", "https_example.org_8443.localstorage"},
        {"HTTPS://Example.org:1", "https_Example.org_1.localstorage"},
        {"http://..\\..\\up:0", "http_....up_0.localstorage"},
        {"https://a/../b:0", "https_a..b_0.localstorage"},
    };
    for (const auto& Case : Cases) {
        EXPECT_EQ(LocalStorageFileName(Case.Entry), Case.File) << Case.Entry;
    }
}

// Domains are split on ';', and spaces, tabs and double quotes are trimmed. A domain without a
// scheme yields an http and an https entry, while an explicit scheme is kept with its case. A
// missing or empty port becomes 0, anything after the port is dropped, and empty items yield
// nothing.
TEST(BuildEntryList, NormalisesEachDomainIntoSchemeHostPortEntries) {
    using TList = std::vector<std::string>;
    const struct {
        const char* Domains;
        TList Entries;
    } Cases[] = {
        {"example.com", {"http://example.com:0", "https://example.com:0"}},
        {"https://Example.org:8443/app", {"https://Example.org:8443"}},
        {"example.net:", {"http://example.net:0", "https://example.net:0"}},
        {"HTTP://Upper.example", {"HTTP://Upper.example:0"}},
        {"shop.example:8443/a/b?c", {"http://shop.example:8443", "https://shop.example:8443"}},
        {"a.example; b.example:1;;\"c.example\"",
         {"http://a.example:0", "https://a.example:0", "http://b.example:1", "https://b.example:1",
          "http://c.example:0", "https://c.example:0"}},
        {"http://only.example:81;https://secure.example",
         {"http://only.example:81", "https://secure.example:0"}},
        {";;", {}},
        {" \t ", {}},
    };
    for (const auto& Case : Cases) {
        EXPECT_EQ(BuildEntryList(Case.Domains), Case.Entries) << Case.Domains;
    }
}

// ---- Publication into real SQLite files ----------------------------------------------------

TEST(LocalStorageFolder, DefaultsToTheBrowserProfileUnderTheUserConfigFolder) {
    // This test runs outside the fixture, so no folder has been set and the default is returned.
    // The default always ends with a slash.
    const std::string Folder = LocalStorageFolder();
    EXPECT_TRUE(Folder.ends_with("/google-chrome/Default/Local Storage/")) << Folder;
    EXPECT_EQ(Folder.find('%'), std::string::npos) << Folder;
}

TEST_F(LocalStorageTest, ExistsFollowsTheFolderAndAddsTrailingSeparator) {
    // The fixture sets the folder without a slash. Both forms read back with exactly one trailing
    // slash.
    EXPECT_EQ(LocalStorageFolder(), Folder.string() + "/");
    SetLocalStorageFolder(Folder.string() + "/");
    EXPECT_EQ(LocalStorageFolder(), Folder.string() + "/");
    EXPECT_TRUE(LocalStorageExists(true));
    SetLocalStorageFolder((Root / "missing").string());
    // LocalStorageExists follows the latest folder setting, here a path that was never created.
    EXPECT_FALSE(LocalStorageExists(true));
}

TEST_F(LocalStorageTest, PlainDomainGetsOneFilePerSchemeWithTheTableAndOneRow) {
    // One publication creates both scheme files from nothing. Each holds the table exactly as
    // Schema and only the port row.
    PublishPort("example.com", 11754);

    EXPECT_EQ(Files(), (std::set<std::string>{"http_example.com_0.localstorage",
                                              "https_example.com_0.localstorage"}));
    for (const char* Name :
         {"http_example.com_0.localstorage", "https_example.com_0.localstorage"}) {
        EXPECT_EQ(ReadRows(FileOf(Name)), PortRow("11754")) << Name;
        EXPECT_EQ(SchemaOf(FileOf(Name)), Schema) << Name;
    }
}

TEST_F(LocalStorageTest, DomainTextDecidesWhichFilesAreWrittenAndWhatIsWarned) {
    const struct {
        const char* Domains;
        std::set<std::string> Files;
        std::vector<std::string> Warnings;
    } Cases[] = {
        {"https://Example.org:8443/app",
         {"https_Example.org_8443.localstorage"},
         {"Domain with path! (https://Example.org:8443/app)"}},
        {"example.net:",
         {"http_example.net_0.localstorage", "https_example.net_0.localstorage"},
         {"Domain without port! (example.net:)"}},
        {"http://only.example/x/",
         {"http_only.example_0.localstorage"},
         {"Domain with path! (http://only.example/x/)"}},
        {"example.com",
         {"http_example.com_0.localstorage", "https_example.com_0.localstorage"},
         {}},
        {";;", {}, {}},
        {"   ", {}, {}},
        {"", {}, {}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Domains);
        // Files from the previous case are removed, so Files() reflects this case alone.
        for (const auto& Item : fs::directory_iterator(Folder)) {
            fs::remove(Item.path());
        }
        StartLog();
        PublishPort(Case.Domains, 80);
        const std::string Log = TakeLog();

        EXPECT_EQ(Files(), Case.Files);
        for (const std::string& Name : Case.Files) {
            EXPECT_EQ(ReadRows(FileOf(Name)), PortRow("80")) << Name;
        }
        // There is one "Port written: " record per file written. A path after the host and an
        // empty port each earn one warning, which quotes the original domain text.
        EXPECT_EQ(Count(Log, "Port written: "), Case.Files.size()) << Log;
        EXPECT_EQ(Count(Log, "Domain with path! (") + Count(Log, "Domain without port! ("),
                  Case.Warnings.size())
            << Log;
        for (const std::string& Warning : Case.Warnings) {
            EXPECT_EQ(Count(Log, Warning), 1U) << Warning << "\n" << Log;
        }
    }
}

TEST_F(LocalStorageTest, PublicationLogsEachStepWithTheEntriesAndFiles) {
    PublishPort("example.com", 80);
    const std::string Log = TakeLog();
    const std::string HttpFile = FileOf("http_example.com_0.localstorage").string();
    const std::string Steps[] = {
        "Initializing SQLite...",
        "SQLite initialized",
        "Writing port for domains",
        "http://example.com:0\r\n",
        "https://example.com:0\r\n",
        "LocalStorage for domain http://example.com:0",
        HttpFile,
        "Port written: http://example.com:0",
        "LocalStorage for domain https://example.com:0",
        "Port written: https://example.com:0",
        "Finalizing SQLite...",
        "SQLite finalized",
    };
    // Each step is searched from just past the previous match, so the test checks order, not only
    // presence. The "\r\n" endings show that the entry list is logged one entry per line.
    std::size_t From = 0;
    for (const std::string& Step : Steps) {
        const std::size_t At = Log.find(Step, From);
        ASSERT_NE(At, std::string::npos) << "missing in order: " << Step << "\n" << Log;
        From = At + Step.size();
    }
}

TEST_F(LocalStorageTest, SecondWriteReplacesTheRowAndKeepsOtherKeys) {
    PublishPort("https://example.com", 11754);
    const fs::path File = FileOf("https_example.com_0.localstorage");
    {
        const TDb Db = OpenDb(File);
        // x'41' is stored as the one-byte blob that ReadRows returns as "A". It stands for other
        // data in the file.
        Exec(Db.get(), "INSERT INTO ItemTable (key, value) VALUES ('page', x'41')");
    }
    PublishPort("https://example.com", 11755);

    // The second write must replace only the port row and leave "page" untouched. Rows come back
    // ordered by key.
    EXPECT_EQ(ReadRows(File), (TRows{{"KRXPluginHost_Port", PortValue("11755")}, {"page", "A"}}));
}

TEST_F(LocalStorageTest, MissingFolderWritesNothingAndCreatesNothing) {
    const fs::path Missing = Root / "no profile" / "Local Storage";
    SetLocalStorageFolder(Missing.string());
    // Neither the folder nor its missing parent may be created, and no "Value: " record is logged.
    PublishPort("example.com", 80);
    EXPECT_FALSE(fs::exists(Root / "no profile"));
    // The host's own check before the call is the one that tells.
    const std::string Quiet = TakeLog();
    EXPECT_EQ(Count(Quiet, "Value: "), 0U) << Quiet;

    StartLog();
    EXPECT_FALSE(LocalStorageExists(true));
    const std::string Told = TakeLog();
    EXPECT_EQ(Count(Told, "LocalStorage folder not found!"), 1U) << Told;
    // The warning names the missing folder once, with the trailing slash added.
    EXPECT_EQ(Count(Told, Missing.string() + "/"), 1U) << Told;
}

// A file the browser holds locked is skipped after the short busy wait, and left as it was;
// the entry after it is still written.
TEST_F(LocalStorageTest, LockedFileIsSkippedAndTheNextEntryWritten) {
    const struct {
        const char* Name;
        const char* Lock;
    } Cases[] = {
        {"open write transaction",
         "BEGIN IMMEDIATE; INSERT INTO ItemTable (key, value) VALUES ('other', x'00');"},
        {"exclusive lock", "BEGIN EXCLUSIVE;"},
    };
    const fs::path Locked = FileOf("http_example.com_0.localstorage");
    const fs::path Next = FileOf("https_example.com_0.localstorage");
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Each case first writes 1111 to both files, so the locked file has a known state to keep.
        PublishPort("example.com", 1111);
        {
            const TDb Browser = OpenDb(Locked);
            ASSERT_NE(Browser, nullptr);
            // While this connection holds the lock, the second publication must fail once at
            // execute on the http file and still write 2222 to the https file.
            Exec(Browser.get(), Case.Lock);
            StartLog();
            PublishPort("example.com", 2222);
            // ROLLBACK releases the lock and discards the 'other' row of the first case, so the
            // http file keeps only the 1111 row. No journal may remain beside it.
            Exec(Browser.get(), "ROLLBACK");
        }
        const std::string Log = TakeLog();
        EXPECT_EQ(Count(Log, "SQLite execute"), 1U) << Log;
        EXPECT_EQ(Count(Log, "Port written: http://example.com:0"), 0U) << Log;
        EXPECT_EQ(Count(Log, "Port written: https://example.com:0"), 1U) << Log;
        EXPECT_EQ(ReadRows(Locked), PortRow("1111"));
        EXPECT_EQ(ReadRows(Next), PortRow("2222"));
        EXPECT_FALSE(fs::exists(Folder / "http_example.com_0.localstorage-journal"));
    }
}

// A lock the browser releases within the busy wait does not cost the entry.
TEST_F(LocalStorageTest, ShortLockIsWaitedOut) {
    const fs::path File = FileOf("https_example.com_0.localstorage");
    PublishPort("https://example.com", 1111);
    // A 5000 ms busy wait easily covers the 50 ms lock, so the publication waits instead of
    // skipping the file.
    SetSQLiteBusyTimeout(5000);

    std::promise<void> Locked;
    std::thread Browser([&] {
        const TDb Db = OpenDb(File);
        Exec(Db.get(), "BEGIN EXCLUSIVE");
        Locked.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Exec(Db.get(), "COMMIT");
    });
    // Waiting on the promise ensures the exclusive lock is held before PublishPort starts.
    Locked.get_future().wait();
    PublishPort("https://example.com", 2222);
    Browser.join();

    EXPECT_EQ(ReadRows(File), PortRow("2222"));
}

// Whatever is in the way of a file is left untouched, and the other entries go on.
TEST_F(LocalStorageTest, UnusableFileIsLeftAsItWasAndTheNextEntryWritten) {
    const fs::path Blocked = FileOf("http_example.com_0.localstorage");
    // 4096 bytes of 'x' are not an SQLite database. The file must come back byte for byte, and the
    // failure is logged once at execute.
    const std::string Garbage(4096, 'x');
    {
        std::ofstream Out(Blocked, std::ios::binary);
        Out << Garbage;
    }
    PublishPort("example.com", 80);
    EXPECT_EQ(ReadBytes(Blocked), Garbage);
    EXPECT_EQ(ReadRows(FileOf("https_example.com_0.localstorage")), PortRow("80"));
    const std::string NotADatabase = TakeLog();
    EXPECT_EQ(Count(NotADatabase, "SQLite execute"), 1U) << NotADatabase;

    fs::remove(Blocked);
    // A directory under the file's name fails earlier, at open. It must remain an empty directory
    // while the https file still receives 81.
    fs::create_directory(Blocked);
    StartLog();
    PublishPort("example.com", 81);
    const std::string NotAFile = TakeLog();
    EXPECT_EQ(Count(NotAFile, "SQLite DB open"), 1U) << NotAFile;
    EXPECT_TRUE(fs::is_directory(Blocked));
    EXPECT_TRUE(fs::is_empty(Blocked));
    EXPECT_EQ(ReadRows(FileOf("https_example.com_0.localstorage")), PortRow("81"));
}

// Domain texts that try to name a path or smuggle SQL still land as plain files in the folder,
// each holding only the port row.
TEST_F(LocalStorageTest, HostileDomainsStayInsideTheFolderAndOutOfTheStatement) {
    // Every path under Root other than the folder and the log directory must be a regular
    // .localstorage file directly in the folder, holding only the port row.
    PublishPort("..;../../escape;..\\..\\escape;a'b;\"x');DROP TABLE ItemTable;--\";/etc/passwd;"
                "\"'\";http://..:1",
                8080);

    for (const auto& Item : fs::recursive_directory_iterator(Root)) {
        const fs::path Path = Item.path();
        if (Path == Folder || Path.parent_path() == Root / "log" || Path == Root / "log") {
            continue;
        }
        EXPECT_EQ(Path.parent_path(), Folder) << Path;
        EXPECT_TRUE(fs::is_regular_file(Path)) << Path;
        EXPECT_EQ(Path.extension(), ".localstorage") << Path;
        EXPECT_EQ(ReadRows(Path), PortRow("8080")) << Path;
    }
    const std::set<std::string> Names = Files();
    // Quotes and SQL text are kept verbatim in file names, while slashes and backslashes are
    // removed.
    for (const char* Expected : {"http_.._0.localstorage", "https_a'b_0.localstorage",
                                 "http_x');DROP TABLE ItemTable;--_0.localstorage",
                                 "http_....escape_0.localstorage", "http_.._1.localstorage"}) {
        EXPECT_EQ(Names.count(Expected), 1U) << Expected;
    }
}

} // namespace
