/*
 * Checks the krx::platform wrappers: process and thread IDs, the program's own module handle and
 * paths, loading, looking up and freeing modules with failure reporting, embedded file versions
 * and search folders. It also checks AppendToFileNoFollow, which creates the folders it needs and
 * an owner-only file. It refuses links, and files that are not regular, anywhere below the folder
 * it starts from, while the start folder itself may be a link.
 */
#include "platform/Platform.h"

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

TEST(Platform, ProcessAndThreadIdentities) {
    EXPECT_GT(krx::platform::CurrentProcessId(), 0U);
    const auto mainThread = krx::platform::CurrentThreadId();
    std::atomic<std::uint64_t> other{0};
    std::thread t([&] { other = krx::platform::CurrentThreadId(); });
    t.join();
    EXPECT_NE(other.load(), 0U);
    // A worker thread's ID is non-zero and differs from the main thread's.
    EXPECT_NE(other.load(), mainThread);
    // The main thread's kernel ID is the process ID.
    EXPECT_EQ(mainThread, krx::platform::CurrentProcessId());
}

TEST(Platform, ExecutableHandleAndLoadAddress) {
    EXPECT_NE(krx::platform::ExecutableHandle(), nullptr);
    // The executable's handle maps back to its own path. OwnModulePath equals it because this code
    // is linked into the test program itself.
    EXPECT_EQ(krx::platform::ModulePath(krx::platform::ExecutableHandle()),
              krx::platform::ExecutablePath());
    EXPECT_NE(krx::platform::ExecutableLoadAddress(), 0U);
    EXPECT_EQ(krx::platform::OwnModulePath(), krx::platform::ExecutablePath());
}

TEST(Platform, ModuleCallsReportFailures) {
    EXPECT_EQ(krx::platform::LoadModule("/no/such/lib.so"), nullptr);
    // After a failed load, the loader's error text must name the path that failed.
    EXPECT_NE(krx::platform::LastLoaderError().find("/no/such/lib.so"), std::string::npos);
    const std::string lib =
        (std::filesystem::path(krx::platform::ExecutablePath()).parent_path() / "libkrxlm_three.so")
            .string();
    auto* handle = krx::platform::LoadModule(lib);
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(krx::platform::ModuleExport(handle, "WS_Execute"), nullptr);
    // The three library has no WS_ExecuteEx, so the lookup returns null while the module stays
    // usable.
    EXPECT_EQ(krx::platform::ModuleExport(handle, "WS_ExecuteEx"), nullptr);
    EXPECT_EQ(krx::platform::ModulePath(handle), lib);
    EXPECT_TRUE(krx::platform::FreeModule(handle));
    // Freeing a null handle returns false.
    EXPECT_FALSE(krx::platform::FreeModule(nullptr));
}

TEST(Platform, EmbeddedVersionOnlyInOurBinaries) {
    // A version is found in the test program, and an empty string comes back for a file that does
    // not exist.
    EXPECT_FALSE(krx::platform::EmbeddedFileVersion(krx::platform::ExecutablePath()).empty());
    EXPECT_EQ(krx::platform::EmbeddedFileVersion("/no/such/file"), "");
}

TEST(Platform, SearchFoldersStartWithTheProgramFolder) {
    const auto folders = krx::platform::FileSearchFolders();
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.front(),
              std::filesystem::path(krx::platform::ExecutablePath()).parent_path().string());
}

TEST(Platform, AppendNoFollowCreatesOwnFoldersAndAnOwnerOnlyFile) {
    namespace fs = std::filesystem;
    TTestDir dir;
    // None of the folders KRX/Tracer exist yet, so the first append must create them.
    const std::string file = dir.File("KRX/Tracer/Error.log");
    ASSERT_TRUE(krx::platform::AppendToFileNoFollow(file, "one\r\n", 2));
    ASSERT_TRUE(krx::platform::AppendToFileNoFollow(file, "two\r\n", 2));
    EXPECT_EQ(ReadWholeFile(file), "one\r\ntwo\r\n");
    // Masking with perms::all drops the special bits; only owner read and write may remain.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The folder it starts from may itself be a link; only what lies below is checked.
    fs::create_directory_symlink(dir.Path(), dir.File("start-link"));
    EXPECT_TRUE(krx::platform::AppendToFileNoFollow(dir.File("start-link/KRX/Tracer/Error.log"),
                                                    "three\r\n", 2));
    EXPECT_EQ(ReadWholeFile(file), "one\r\ntwo\r\nthree\r\n");
    // Not below a folder that is missing and not ours to create.
    EXPECT_FALSE(krx::platform::AppendToFileNoFollow(dir.File("none/KRX/T/Error.log"), "x", 2));
}

// Each case plants one link along the path the write would create: at the file, at T or at KRX.
// Following it would lead either to the victim file or to elsewhere/T. The append must fail, leave
// the victim unchanged, and create neither a file nor a folder inside elsewhere/T.
TEST(Platform, AppendNoFollowRefusesLinksAndOtherFilesInItsOwnPart) {
    namespace fs = std::filesystem;
    struct TCase {
        const char* What;
        const char* Planted; // under the case's folder; Tmp is where the write starts
        bool Folder;         // a link to a folder (else to the victim file)
    };
    const TCase cases[] = {
        {"link at the file", "Tmp/KRX/T/Error.log", false},
        {"link at the inner folder", "Tmp/KRX/T", true},
        {"link at the outer folder", "Tmp/KRX", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TTestDir dir;
        const std::string victim = dir.Write("victim", "precious");
        fs::create_directories(dir.Path() / "elsewhere/T");
        const fs::path planted = dir.Path() / c.Planted;
        fs::create_directories(planted.parent_path());
        if (c.Folder) {
            // A link at T points to elsewhere/T and one at KRX points to elsewhere, so following
            // either would put Error.log in elsewhere/T.
            fs::create_directory_symlink(
                dir.Path() / (std::string(c.Planted).ends_with("/T") ? "elsewhere/T" : "elsewhere"),
                planted);
        } else {
            fs::create_symlink(victim, planted);
        }
        EXPECT_FALSE(krx::platform::AppendToFileNoFollow(dir.File("Tmp/KRX/T/Error.log"), "x", 2));
        EXPECT_EQ(ReadWholeFile(victim), "precious");
        EXPECT_FALSE(fs::exists(dir.Path() / "elsewhere/T/Error.log"));
        EXPECT_FALSE(fs::exists(dir.Path() / "elsewhere/T/T"));
    }
    // A folder where the file should be.
    TTestDir dir;
    // A folder sitting where the log file should be must also make the append fail.
    fs::create_directories(dir.Path() / "KRX/T/Error.log");
    EXPECT_FALSE(krx::platform::AppendToFileNoFollow(dir.File("KRX/T/Error.log"), "x", 2));
}

} // namespace
