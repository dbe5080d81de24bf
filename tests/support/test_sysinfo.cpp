#include "krx_version.h"
#include "support/ZRSysInfo.h"
#include "support/ZRSysTools.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

// Unknown pairs give an empty name, so 5.3 yields " Build 1" with a leading space. Major 10
// ignores the minor number (10.7 is still "Windows 10"), and majors below 5 print as
// "Major.Minor". The service pack is added in parentheses only when it is not empty.
TEST(OSVersionName, WindowsVersionTable) {
    struct TCase {
        int Major;
        int Minor;
        int Build;
        const char* ServicePack;
        const char* Expected;
    };
    const TCase cases[] = {
        {5, 0, 2195, "", "Windows 2000 Build 2195"},
        {5, 1, 2600, "Service Pack 3", "Windows XP Build 2600 (Service Pack 3)"},
        {5, 2, 3790, "", "Windows XP64 Build 3790"},
        {5, 3, 1, "", " Build 1"},
        {6, 0, 6002, "Service Pack 2", "Vista Build 6002 (Service Pack 2)"},
        {6, 1, 7601, "", "Windows 7 Build 7601"},
        {6, 2, 9200, "", "Windows 8 Build 9200"},
        {6, 3, 9600, "", "Windows 8.1 Build 9600"},
        {6, 4, 9841, "", " Build 9841"},
        {10, 0, 19045, "", "Windows 10 Build 19045"},
        {10, 7, 22631, "", "Windows 10 Build 22631"},
        {4, 90, 3000, "", "4.90 Build 3000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OSVersionName(c.Major, c.Minor, c.Build, c.ServicePack), c.Expected);
    }
}

TEST(OSDescription, NamesLinuxTheKernelAndTheWordSize) {
    const std::string text = OSDescription();
    EXPECT_NE(text.find("Linux "), std::string::npos) << text;
    // The expected suffix follows this build's pointer width, so the check holds on 32- and 64-bit
    // builds alike.
    EXPECT_TRUE(text.ends_with(sizeof(void*) == 8 ? " 64-bit" : " 32-bit")) << text;
}

TEST(GetFileVersion, ReadsTheEmbeddedRecordOrFallsBack) {
    TTestDir dir;
    // The test program and the four-export library in its folder must both carry the embedded
    // version record.
    EXPECT_EQ(GetFileVersion(FullExeName()), KRX_VERSION_TEXT);
    const std::string lib = std::filesystem::path(FullExeName()).parent_path() / "libkrxlm_four.so";
    EXPECT_EQ(GetFileVersion(lib), KRX_VERSION_TEXT);
    EXPECT_EQ(GetFileVersion(dir.Write("readme.txt", "KRXFileVersion=9.9.9.9\n")), "0.0.0.0");
    EXPECT_EQ(GetFileVersion(dir.File("missing.so")), "0.0.0.0");
    // The ELF magic followed by only two header bytes is too short to hold a record, so the
    // fallback is used.
    EXPECT_EQ(GetFileVersion(dir.Write("truncated.so", "\x7F"
                                                       "ELF\x02\x01")),
              "0.0.0.0");
    // Other libraries: the version in the resolved file name.
    const std::string versioned = dir.Write("libfoo.so.1.2.3", "not an ELF file");
    // The link has no version in its own name; GetFileVersion must follow it to "libfoo.so.1.2.3"
    // and take the trailing "1.2.3".
    std::filesystem::create_symlink(versioned, dir.File("libfoo.so"));
    EXPECT_EQ(GetFileVersion(dir.File("libfoo.so")), "1.2.3");
    // A name suffix with a part that is not a number ("1.x") gives no version.
    EXPECT_EQ(GetFileVersion(dir.Write("libbar.so.1.x", "")), "0.0.0.0");
}

TEST(FindOnSearchPath, ProgramFolderThenLibraryPathThenNothing) {
    const std::string folder = std::filesystem::path(FullExeName()).parent_path();
    EXPECT_EQ(FindOnSearchPath("libkrxlm_four.so"), folder + "/libkrxlm_four.so");
    EXPECT_EQ(FindOnSearchPath("libkrx_no_such_file.so"), "");
    EXPECT_EQ(FindOnSearchPath(""), "");

    TTestDir dir;
    dir.Write("libkrx_on_path.so", "x");
    const char* old = std::getenv("LD_LIBRARY_PATH");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    // The first entry does not exist, so the search must skip it and go on to the test folder.
    krx::platform::SetEnvironmentValue("LD_LIBRARY_PATH", "/no/such/dir:" + dir.Path().string());
    EXPECT_EQ(FindOnSearchPath("libkrx_on_path.so"), dir.File("libkrx_on_path.so"));
    krx::platform::SetEnvironmentValue("LD_LIBRARY_PATH", saved);
    // After the old value is restored the file is no longer found, which proves the previous hit
    // came from LD_LIBRARY_PATH.
    EXPECT_EQ(FindOnSearchPath("libkrx_on_path.so"), "");
}

TEST(ChangeFileDir, PutsTheFileNameIntoTheFolder) {
    EXPECT_EQ(ChangeFileDir("/a/b.log", "/logs"), "/logs/b.log");
    EXPECT_EQ(ChangeFileDir("/a/b.log", "/logs/"), "/logs/b.log");
    // Backslash paths work too: the name is cut after the last backslash, and no separator is
    // added when the folder already ends in one.
    EXPECT_EQ(ChangeFileDir("C:\\a\\b.log", "D:\\logs\\"), "D:\\logs\\b.log");
    EXPECT_EQ(ChangeFileDir("b.log", "/logs"), "/logs/b.log");
}

TEST(AppendToFile, CreatesFoldersAppendsAndRewrites) {
    TTestDir dir;
    const std::string file = dir.File("x/y/trace.log");
    AppendLine(file, "one");
    AppendLine(file, "two");
    // Each AppendLine adds CRLF, and the missing "x/y" folders were created by the first call.
    EXPECT_EQ(ReadWholeFile(file), "one\r\ntwo\r\n");
    // The last argument true replaces the file's content instead of appending to it.
    AppendToFile(file, "new", 3, true);
    EXPECT_EQ(ReadWholeFile(file), "new");
    // A zero-length append must leave the content as it was.
    AppendToFile(file, "", 0);
    EXPECT_EQ(ReadWholeFile(file), "new");
}

TEST(AppendToFile, RaisesWhenTheFileCannotBeWritten) {
    TTestDir dir;
    // A folder where the file should be.
    std::filesystem::create_directories(dir.Path() / "taken");
    EXPECT_THROW(AppendLine(dir.File("taken"), "x"), EInOutError);
    // A file where a folder should be.
    dir.Write("plain", "x");
    EXPECT_THROW(AppendLine(dir.File("plain/sub.log"), "x"), EInOutError);
}

TEST(GetFileDateTime, GivesTheLocalModificationTime) {
    TTestDir dir;
    const std::string file = dir.Write("dated.log", "x");
    const TDateTime before = Now();
    const TDateTime stamp = GetFileDateTime(file);
    // The file was written just now; allow for a coarse file-system clock.
    EXPECT_NEAR(stamp, before, 5.0 / 86400);
    // A wildcard name is not expanded to a matching file; it gives 0 like a missing one.
    EXPECT_EQ(GetFileDateTime(dir.File("*.log")), 0);
    EXPECT_EQ(GetFileDateTime(dir.File("missing.log")), 0);
}

TEST(IsFileEmpty, OnlyAByteOrderMarkCountsAsEmpty) {
    TTestDir dir;
    struct TCase {
        const char* Name;
        std::string Bytes;
        bool Empty;
    };
    // Only zero bytes or exactly the three mark bytes count as empty; two of the three, or the
    // mark plus one byte, do not.
    const TCase cases[] = {
        {"zero", "", true},
        {"bom", "\xEF\xBB\xBF", true},
        {"bom_and_byte",
         "\xEF\xBB\xBF"
         "a",
         false},
        {"one_byte", "a", false},
        {"two_bom_bytes", "\xEF\xBB", false},
        {"other_three", "abc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsFileEmpty(dir.Write(c.Name, c.Bytes)), c.Empty) << c.Name;
    }
    // A file that does not exist is reported as empty.
    EXPECT_TRUE(IsFileEmpty(dir.File("missing")));
}

// The mark is looked for at the start whatever the current position. With the mark, 3 is returned
// and the stream is left at 3. Without it, 0 is returned and the old position 4 is kept. A stream
// shorter than the mark returns 0 and is left at 0, not at its old position 1.
TEST(SkipUtf8Bom, LeavesThePositionAfterTheMarkOrWhereItWas) {
    std::istringstream withMark("\xEF\xBB\xBFxyz");
    withMark.seekg(2);
    EXPECT_EQ(SkipUtf8Bom(withMark), 3);
    EXPECT_EQ(withMark.tellg(), 3);

    std::istringstream without("abcdef");
    without.seekg(4);
    EXPECT_EQ(SkipUtf8Bom(without), 0);
    EXPECT_EQ(without.tellg(), 4);

    std::istringstream shortStream("ab");
    shortStream.seekg(1);
    EXPECT_EQ(SkipUtf8Bom(shortStream), 0);
    EXPECT_EQ(shortStream.tellg(), 0);
}

} // namespace
