/*
 * Tests the library manager: LibLoad and LibFree on the shared LibManager, writing named exports
 * into procedure variables, reference counting, and resetting those variables to null on the last
 * free. It also covers reports through OnError and OnInfo, name matching, environment expansion,
 * path lists, separately constructed managers, exceptions and concurrent use. SetUp routes the
 * shared manager's events into a locked report list. TearDown frees both test libraries until
 * LibFree fails, then unhooks the events. TPluginProcs holds four function pointers whose
 * addresses form the points array handed to each load.
 */
#include "support/ZRLibUtils.h"
#include "support/ZRSysTools.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Libraries expected beside the test program. The four one exports all four plug-in names,
// returning 1 to 4. The three one has no WS_ExecuteEx, and its exports return values from 11, as
// the tests below check.
constexpr const char* FourLib = "libkrxlm_four.so";
constexpr const char* ThreeLib = "libkrxlm_three.so";

using TExport = int (*)();

// One event as recorded; the defaulted comparison lets whole report lists be checked with a single
// EXPECT_EQ.
struct TReport {
    std::string Kind; // "error" or "info"
    std::string Sender;
    std::string Text;
    std::string Details;
    bool operator==(const TReport&) const = default;
};

// The libraries under test are found in, and copied from, this folder.
std::string TestProgramFolder() {
    return std::filesystem::path(FullExeName()).parent_path();
}

// The four procedure variables of a plug-in user and the arrays that bind them.
struct TPluginProcs {
    TExport Initialize = nullptr;
    TExport Execute = nullptr;
    TExport ExecuteEx = nullptr;
    TExport Shutdown = nullptr;

    // The addresses are listed in the same order as PluginNames, so the manager writes the export
    // at position N into variable N.
    [[nodiscard]] TProcPoints Points() {
        return {reinterpret_cast<void**>(&Initialize), reinterpret_cast<void**>(&Execute),
                reinterpret_cast<void**>(&ExecuteEx), reinterpret_cast<void**>(&Shutdown)};
    }
    // Serves both as "never bound" and as "reset by the last free".
    [[nodiscard]] bool AllNull() const {
        return !Initialize && !Execute && !ExecuteEx && !Shutdown;
    }
};

// Paired with Points() by position, not by name.
const TProcNames PluginNames{"WS_Initialize", "WS_Execute", "WS_ExecuteEx", "WS_Shutdown"};

class LibManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handlers capture this fixture, which is why TearDown must set them back to null
        // before the fixture goes away.
        LibManager().OnError = [this](const TObject* Sender, const std::string& Text,
                                      const std::string& Details) {
            Record("error", Sender, Text, Details);
        };
        LibManager().OnInfo = [this](const TObject* Sender, const std::string& Text,
                                     const std::string& Details) {
            Record("info", Sender, Text, Details);
        };
    }

    void TearDown() override {
        // Leave no library loaded for the next test: its variables live in this fixture.
        for (const char* name : {FourLib, ThreeLib}) {
            // LibFree succeeds once per remaining reference, so this undoes any number of loads a
            // failed test left behind. The last free writes null into the fixture's variables,
            // which still exist at this point.
            while (LibFree(name)) {
            }
        }
        LibManager().OnError = nullptr;
        LibManager().OnInfo = nullptr;
    }

    void Record(const char* Kind, const TObject* Sender, const std::string& Text,
                const std::string& Details) {
        std::lock_guard guard(FLock);
        // A null sender is stored as an empty class name, so expected reports can be written as
        // plain text.
        FReports.push_back({Kind, Sender ? Sender->ClassName() : "", Text, Details});
    }

    std::vector<TReport> Reports() {
        std::lock_guard guard(FLock);
        // Returns a copy, so callers inspect the reports without holding the lock while other
        // threads keep appending.
        return FReports;
    }
    void ClearReports() {
        std::lock_guard guard(FLock);
        FReports.clear();
    }

    std::mutex FLock; // the reports arrive on whichever thread loads or frees
    std::vector<TReport> FReports;
    // Bound variables outlive every binding: TearDown's last free writes null into them.
    TPluginProcs FProcs;
    TPluginProcs FOtherProcs;
};

TEST_F(LibManagerTest, LoadBindsEveryExportAndLastFreeUnloadsAndResetsToNull) {
    TPluginProcs& procs = FProcs;
    ASSERT_TRUE(LibLoad(FourLib, nullptr, procs.Points(), PluginNames));
    ASSERT_FALSE(procs.AllNull());
    EXPECT_EQ(procs.Initialize(), 1);
    EXPECT_EQ(procs.Execute(), 2);
    EXPECT_EQ(procs.ExecuteEx(), 3);
    EXPECT_EQ(procs.Shutdown(), 4);

    const TZRDynLibrary* lib = LibManager().Libraries().FindByName(FourLib);
    ASSERT_NE(lib, nullptr);
    // One load means one reference.
    EXPECT_EQ(lib->RefCount(), 1);
    // A bare name is found in the program's own folder first.
    const std::string expectedPath = TestProgramFolder() + "/" + FourLib;
    EXPECT_EQ(lib->FullName(), expectedPath);
    EXPECT_EQ(ModulePathByName(FourLib), expectedPath);
    // A successful load gives exactly one info report, whose details hold the full path.
    EXPECT_EQ(Reports(),
              (std::vector<TReport>{
                  {"info", "TZRLibManager", "Library loaded: libkrxlm_four.so", expectedPath}}));

    ClearReports();
    EXPECT_TRUE(LibFree(FourLib));
    // The last free writes null back into every bound variable.
    EXPECT_TRUE(procs.AllNull());
    EXPECT_EQ(LibManager().Libraries().FindByName(FourLib), nullptr);
    // An empty path shows the system no longer has the module mapped, not just that the list
    // dropped it.
    EXPECT_EQ(ModulePathByName(FourLib), "") << "the module must really be unloaded";
    EXPECT_EQ(Reports(), (std::vector<TReport>{
                             {"info", "TZRLibManager", "Unloaded library libkrxlm_four.so", ""}}));
}

// A second load with a different points array adds a reference and a binding but loads nothing
// new.
TEST_F(LibManagerTest, SecondLoadCountsAUserAndOnlyTheLastFreeClearsBothBindings) {
    TPluginProcs& first = FProcs;
    TPluginProcs& second = FOtherProcs;
    ASSERT_TRUE(LibLoad(FourLib, nullptr, first.Points(), PluginNames));
    ASSERT_TRUE(LibLoad(FourLib, nullptr, second.Points(), PluginNames));
    const TZRDynLibrary* lib = LibManager().Libraries().FindByName(FourLib);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->RefCount(), 2);
    // Points keeps one entry per binding, here one per load.
    EXPECT_EQ(lib->Points().size(), 2U);
    EXPECT_EQ(Reports().size(), 1U) << "the second load loads nothing";

    EXPECT_TRUE(LibFree(FourLib));
    // The first free keeps the same library object with one reference, and both bindings stay in
    // place; only the free that reaches zero clears them.
    ASSERT_EQ(LibManager().Libraries().FindByName(FourLib), lib);
    EXPECT_EQ(lib->RefCount(), 1);
    EXPECT_FALSE(first.AllNull());
    EXPECT_FALSE(second.AllNull());
    EXPECT_EQ(second.Shutdown(), 4);

    EXPECT_TRUE(LibFree(FourLib));
    EXPECT_TRUE(first.AllNull());
    EXPECT_TRUE(second.AllNull());
    // A free past zero finds nothing and returns false.
    EXPECT_FALSE(LibFree(FourLib));
}

TEST_F(LibManagerTest, FreeingANameNeverLoadedFailsSilently) {
    EXPECT_FALSE(LibFree("libkrxlm_never.so"));
    EXPECT_TRUE(Reports().empty());
}

// Empty arrays are a valid request: the library is loaded and counted, but no binding is recorded.
TEST_F(LibManagerTest, EmptyArraysLoadWithoutBinding) {
    ASSERT_TRUE(LibLoad(FourLib, nullptr, {}, {}));
    const TZRDynLibrary* lib = LibManager().Libraries().FindByName(FourLib);
    ASSERT_NE(lib, nullptr);
    EXPECT_TRUE(lib->Points().empty());
    EXPECT_EQ(lib->RefCount(), 1);
}

// Four points with three names: the library loads, but binding is refused. Three reports result,
// the last two being an error from the library object and then one from the manager. The reference
// stays counted, so TearDown's free is still needed.
TEST_F(LibManagerTest, CountMismatchReportsAndKeepsTheLibraryCounted) {
    TPluginProcs& procs = FProcs;
    const TProcNames three{"WS_Initialize", "WS_Execute", "WS_ExecuteEx"};
    EXPECT_FALSE(LibLoad(FourLib, nullptr, procs.Points(), three));
    // On a count mismatch none of the variables is written, not even the three that have names.
    EXPECT_TRUE(procs.AllNull());
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 3U);
    EXPECT_EQ(reports[1],
              (TReport{"error", "TZRDynLibrary",
                       "libkrxlm_four.so: Names and procedures count do not match!", ""}));
    EXPECT_EQ(reports[2], (TReport{"error", "TZRLibManager",
                                   "Failed to load procedures from libkrxlm_four.so", ""}));
    const TZRDynLibrary* lib = LibManager().Libraries().FindByName(FourLib);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->RefCount(), 1);
}

// Binding goes name by name. Exports that exist are written, the missing one stays null, the load
// returns false, and the library stays listed.
TEST_F(LibManagerTest, MissingExportFailsButBindsTheOthersUntilFreed) {
    TPluginProcs& procs = FProcs;
    EXPECT_FALSE(LibLoad(ThreeLib, nullptr, procs.Points(), PluginNames));
    ASSERT_NE(procs.Initialize, nullptr);
    EXPECT_EQ(procs.Initialize(), 11);
    EXPECT_EQ(procs.ExecuteEx, nullptr);
    EXPECT_EQ(procs.Shutdown(), 14);
    EXPECT_EQ(Reports().back(), (TReport{"error", "TZRLibManager",
                                         "Failed to load procedures from libkrxlm_three.so", ""}));
    ASSERT_NE(LibManager().Libraries().FindByName(ThreeLib), nullptr);

    // A binding that failed is still a binding: the last free clears it too.
    EXPECT_TRUE(LibFree(ThreeLib));
    EXPECT_TRUE(procs.AllNull());
}

// FindByName compares only the part after the last slash or backslash, with letter case, and needs
// the full file name including extension. A free under the wrong case finds nothing and leaves the
// binding alone, while any folder in front of the right name matches.
TEST_F(LibManagerTest, NamesMatchOnTheFileNamePartWithLetterCase) {
    TPluginProcs& procs = FProcs;
    ASSERT_TRUE(LibLoad(FourLib, nullptr, procs.Points(), PluginNames));
    auto& list = LibManager().Libraries();
    EXPECT_NE(list.FindByName("/elsewhere/libkrxlm_four.so"), nullptr);
    EXPECT_NE(list.FindByName("C:\\elsewhere\\libkrxlm_four.so"), nullptr);
    EXPECT_EQ(list.FindByName("LIBKRXLM_FOUR.SO"), nullptr);
    EXPECT_EQ(list.FindByName("libkrxlm_four"), nullptr);
    EXPECT_FALSE(LibFree("LIBKRXLM_FOUR.SO"));
    EXPECT_FALSE(procs.AllNull());
    EXPECT_TRUE(LibFree("any/folder/libkrxlm_four.so"));
    EXPECT_TRUE(procs.AllNull());
}

TEST_F(LibManagerTest, EnvironmentReferenceInTheNameIsExpandedBeforeLoading) {
    TTestDir dir;
    std::filesystem::copy_file(TestProgramFolder() + "/" + FourLib, dir.File(FourLib));
    // The name below refers to this variable as %KRXLM_TEST_DIR%.
    ASSERT_TRUE(krx::platform::SetEnvironmentValue("KRXLM_TEST_DIR", dir.Path().string()));

    TPluginProcs& procs = FProcs;
    // Windows-style separators are accepted in library names.
    ASSERT_TRUE(
        LibLoad("%KRXLM_TEST_DIR%\\libkrxlm_four.so", nullptr, procs.Points(), PluginNames));
    const TZRDynLibrary* lib = LibManager().Libraries().FindByName(FourLib);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->FullName(), dir.File(FourLib));
    EXPECT_EQ(procs.Shutdown(), 4);
    EXPECT_TRUE(LibFree(FourLib));
    EXPECT_TRUE(procs.AllNull());
    // Passing nullopt removes the variable so later tests do not see it.
    krx::platform::SetEnvironmentValue("KRXLM_TEST_DIR", std::nullopt);
}

// The missing first folder is skipped. Each spelling of the second entry must yield the same
// joined path, with no doubled separator.
TEST_F(LibManagerTest, PathListEntriesWithAndWithoutTrailingSeparatorGiveTheSamePath) {
    TTestDir dir;
    // Another name than the libraries beside the program, so only the path list can find it.
    const std::string copyName = "libkrxlm_copy.so";
    std::filesystem::copy_file(TestProgramFolder() + "/" + FourLib, dir.File(copyName));
    const std::string folder = dir.Path().string();
    for (const std::string& entry : {folder, folder + "/", folder + "\\"}) {
        SCOPED_TRACE(entry);
        const TPathList paths{"/no/such/folder", entry};
        TPluginProcs& procs = FProcs;
        ASSERT_TRUE(LibLoad(copyName, &paths, procs.Points(), PluginNames));
        const TZRDynLibrary* lib = LibManager().Libraries().FindByName(copyName);
        ASSERT_NE(lib, nullptr);
        EXPECT_EQ(lib->FullName(), dir.File(copyName));
        // Each round frees what it loaded, so the next spelling starts from an unloaded library.
        EXPECT_TRUE(LibFree(copyName));
    }
}

// Each case lists the expected error texts in order. A name ending in a separator has an empty
// file-name part, so "Empty library name!" comes before the load failure.
TEST_F(LibManagerTest, LoadFailuresReportTheTextsOfTheFailureTable) {
    struct TCase {
        std::string Name;
        std::vector<std::string> Texts;
    };
    const std::vector<TCase> cases{
        {"libkrxlm_missing.so", {"Failed to load library libkrxlm_missing.so"}},
        {"", {"Empty library name!", "Failed to load library "}},
        {"some\\folder\\", {"Empty library name!", "Failed to load library some\\folder\\"}},
        {"/tmp/", {"Empty library name!", "Failed to load library /tmp/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ClearReports();
        TPluginProcs& procs = FProcs;
        EXPECT_FALSE(LibLoad(c.Name, nullptr, procs.Points(), PluginNames));
        EXPECT_TRUE(procs.AllNull());
        const auto reports = Reports();
        ASSERT_EQ(reports.size(), c.Texts.size());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].Kind, "error");
            EXPECT_EQ(reports[i].Text, c.Texts[i]);
        }
        // The load failure carries the OS error text: "(code) message".
        const auto& details = reports.back().Details;
        // The details must start with "(", contain ") " and carry text after it.
        EXPECT_TRUE(details.starts_with("(")) << details;
        EXPECT_NE(details.find(") "), std::string::npos) << details;
        EXPECT_GT(details.size(), details.find(") ") + 2) << details;
        // A failed load leaves nothing in the list.
        EXPECT_EQ(LibManager().Libraries().Count(), 0U);
    }
}

TEST_F(LibManagerTest, MissingLibraryNamesTheLoaderReason) {
    EXPECT_FALSE(LibLoad("libkrxlm_missing.so", nullptr, {}, {}));
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1U);
    // The loader's message must name the missing file.
    EXPECT_NE(reports[0].Details.find("libkrxlm_missing.so"), std::string::npos)
        << reports[0].Details;
}

TEST_F(LibManagerTest, OwnManagerReportsThroughItsOwnEventsAndUnloadsOnDestruction) {
    TPluginProcs& procs = FProcs;
    std::vector<std::string> texts;
    {
        // A manager constructed with true keeps its own list and reports only through its own
        // events. So the shared list never sees the library, the fixture records nothing, and its
        // destruction unloads the library and nulls the variables.
        TZRLibManager own(true);
        own.OnInfo = [&](const TObject*, const std::string& Text, const std::string&) {
            texts.push_back(Text);
        };
        ASSERT_TRUE(own.Load(FourLib, nullptr, procs.Points(), PluginNames));
        EXPECT_EQ(LibManager().Libraries().FindByName(FourLib), nullptr);
        EXPECT_FALSE(procs.AllNull());
    }
    EXPECT_TRUE(procs.AllNull()) << "destroying the manager unloads its libraries";
    EXPECT_EQ(texts, std::vector<std::string>{"Library loaded: libkrxlm_four.so"});
    EXPECT_TRUE(Reports().empty());
}

TEST_F(LibManagerTest, ManagerWithoutOwnListWorksOnTheSharedListAndReportsThroughIt) {
    TPluginProcs& procs = FProcs;
    {
        // A default-constructed manager loads into the shared list and reports through the shared
        // manager's events. LastProcs returns the points array of its last load.
        TZRLibManager plain;
        ASSERT_TRUE(plain.Load(FourLib, nullptr, procs.Points(), PluginNames));
        const TZRDynLibrary* lib = LibManager().Libraries().FindByName(FourLib);
        ASSERT_NE(lib, nullptr);
        EXPECT_EQ(lib->Points().size(), 1U);
        EXPECT_EQ(plain.LastProcs(), procs.Points());
        EXPECT_FALSE(plain.Load("libkrxlm_missing.so", nullptr, {}, {}));
        const auto reports = Reports();
        ASSERT_EQ(reports.size(), 2U);
        EXPECT_EQ(reports[0].Text, "Library loaded: libkrxlm_four.so");
        EXPECT_EQ(reports[1].Text, "Failed to load library libkrxlm_missing.so");
    }
    // Destroying it withdraws its last binding, so the library no longer resets those variables.
    const TZRDynLibrary* lib = LibManager().Libraries().FindByName(FourLib);
    ASSERT_NE(lib, nullptr);
    EXPECT_TRUE(lib->Points().empty());
    // This free drops the last reference, but the binding was withdrawn, so the variables keep
    // their old values.
    EXPECT_TRUE(LibFree(FourLib));
    EXPECT_NE(procs.Shutdown, nullptr) << "a withdrawn binding is left alone";
    // Clears the now stale pointers into the unloaded library.
    procs = {};
}

TEST_F(LibManagerTest, RaiseErrorsThrowsWithSenderTextAndDetails) {
    TZRLibManager own(true);
    // With RaiseErrors set, Error throws ELibException, whose message has the form "Sender: Text
    // (Details)".
    own.RaiseErrors = true;
    try {
        own.Error("Bad thing", "why");
        FAIL() << "no exception";
    } catch (const ELibException& e) {
        EXPECT_STREQ(e.what(), "TZRLibManager: Bad thing (why)");
        EXPECT_STREQ(e.ClassName(), "ELibException");
    }
}

// Each worker repeatedly loads and frees without binding and stops at the first failure. The final
// count of 1 shows no increment or decrement was lost.
TEST_F(LibManagerTest, ConcurrentLoadsAndFreesKeepTheCountExact) {
    constexpr int Rounds = 40;
    auto worker = [] {
        for (int i = 0; i < Rounds; ++i) {
            if (!LibLoad(FourLib, nullptr, {}, {}) || !LibFree(FourLib)) {
                ADD_FAILURE() << "round " << i;
                return;
            }
        }
    };
    // One user holds the library throughout, so the two threads never unload it under the other.
    TPluginProcs& held = FProcs;
    ASSERT_TRUE(LibLoad(FourLib, nullptr, held.Points(), PluginNames));
    std::thread a(worker);
    std::thread b(worker);
    a.join();
    b.join();
    const TZRDynLibrary* lib = LibManager().Libraries().FindByName(FourLib);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->RefCount(), 1);
    // The held binding is still callable, showing the library stayed loaded throughout.
    EXPECT_EQ(held.Shutdown(), 4);
}

} // namespace
