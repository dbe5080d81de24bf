/*
 * Tests the text and file-name helpers. UniqueFileName picks the first free numbered variant of a
 * name. PosText searches while ignoring ASCII case, using 1-based positions where 0 means "not
 * found". SplitFirst cuts a token off a string, ExtractBetween returns text between two marks
 * along with its positions, and SysErrorText formats a system error code.
 */
#include "support/ZRLibUtils.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

namespace {

// Numbers are tried from 1 upwards and the first free one wins: with a_1 and a_3 taken, a_2 is
// chosen, not a_4.
TEST(UniqueFileName, ReturnsTheFirstFreeNumberedName) {
    TTestDir dir;
    const std::string log = dir.File("a.log");
    EXPECT_EQ(UniqueFileName(log), log);
    dir.Write("a.log", "x");
    EXPECT_EQ(UniqueFileName(log), dir.File("a_1.log"));
    dir.Write("a_1.log", "x");
    dir.Write("a_3.log", "x");
    EXPECT_EQ(UniqueFileName(log), dir.File("a_2.log"));
}

// A dot in the folder name is no extension, and only the last extension counts: "x.tar.gz" becomes
// "x.tar_1.gz".
TEST(UniqueFileName, NumberGoesBeforeTheExtensionOfTheFileNameOnly) {
    TTestDir dir;
    std::filesystem::create_directories(dir.Path() / "logs.d");
    dir.Write("logs.d/trace", "x");
    dir.Write("logs.d/x.tar.gz", "x");
    EXPECT_EQ(UniqueFileName(dir.File("logs.d/trace")), dir.File("logs.d/trace_1"));
    EXPECT_EQ(UniqueFileName(dir.File("logs.d/x.tar.gz")), dir.File("logs.d/x.tar_1.gz"));
}

TEST(PosText, FindsIgnoringAsciiCaseFromTheOffset) {
    struct TCase {
        const char* Sub;
        const char* S;
        std::size_t Offset;
        std::size_t Expected;
    };
    // Offset is the 1-based position where the search starts. An offset of 0, an empty Sub, or an
    // offset one past the end (4 in "abc") gives 0. An offset equal to the match, as "c" at 3,
    // still finds it. Non-ASCII bytes must match exactly.
    const TCase cases[] = {
        {"b", "abcABC", 1, 2},
        {"B", "abcABC", 3, 5},
        {"abc", "xxABC", 1, 3},
        {"abc", "xxABC", 4, 0},
        {"x", "abc", 1, 0},
        {"abcd", "abc", 1, 0},
        {"c", "abc", 3, 3},
        {"c", "abc", 4, 0},
        {"", "abc", 1, 0},
        {"a", "abc", 0, 0},
        {"\xC3\x84", "\xC3\xA4\xC3\x84", 1, 3}, // no case folding beyond ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PosText(c.Sub, c.S, c.Offset), c.Expected)
            << '"' << c.Sub << "\" in \"" << c.S << "\" from " << c.Offset;
    }
}

// The token before the first delimiter is returned and the string keeps what follows it, without
// the delimiter. If there is no delimiter, the whole string is the token and the string becomes
// empty.
TEST(SplitFirst, CutsTheTokenAndTheDelimiter) {
    struct TCase {
        std::string S;
        const char* Delimiter;
        const char* Token;
        const char* Rest;
    };
    const TCase cases[] = {
        {"Date|yyyy", "|", "Date", "yyyy"},
        {"Date", "|", "Date", ""},
        {"a||b", "||", "a", "b"},
        {"|x", "|", "", "x"},
        {"aXb", "x", "aXb", ""}, // the delimiter is matched with its case
        {"", "|", "", ""},
    };
    for (auto c : cases) {
        std::string s = c.S;
        EXPECT_EQ(SplitFirst(s, c.Delimiter), c.Token) << c.S;
        EXPECT_EQ(s, c.Rest) << c.S;
    }
}

TEST(ExtractBetween, ReturnsTheValueAndItsPositions) {
    struct TCase {
        const char* S;
        const char* Start;
        const char* End;
        std::int64_t StartPos;
        const char* Value;
        std::int64_t NewStart;
        std::int64_t NewEnd;
    };
    // Start goes in as the search position and comes out as the value's first position; End is the
    // value's last position. In "ab%cd%ef" the value starts at 4 and ends at 5. Adjacent marks
    // give start 4 and end 3, a missing closing mark gives end 0, and a missing opening mark or a
    // start past the end gives 0 for both.
    const TCase cases[] = {
        {"ab%cd%ef", "%", "%", 1, "cd", 4, 5},
        {"ab%cd%ef%gh%", "%", "%", 7, "gh", 10, 11}, // searching on after a first variable
        {"x[[Name]]y", "[[", "]]", 1, "Name", 4, 7},
        {"<A>v</a>", "<a>", "</A>", 1, "v", 4, 4}, // marks found ignoring case
        {"ab%%cd", "%", "%", 1, "", 4, 3},         // adjacent marks: empty value
        {"ab%cd", "%", "%", 1, "", 4, 0},          // no closing mark
        {"abcd", "%", "%", 1, "", 0, 0},           // no opening mark
        {"ab%cd%", "%", "%", 7, "", 0, 0},         // start beyond the text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.S);
        std::int64_t start = c.StartPos;
        std::int64_t end = -1;
        EXPECT_EQ(ExtractBetween(c.S, c.Start, c.End, start, end), c.Value);
        EXPECT_EQ(start, c.NewStart);
        EXPECT_EQ(end, c.NewEnd);
    }
}

TEST(SysErrorText, CodeInParenthesesThenTheSystemTextWithoutLineBreak) {
    const std::string text = SysErrorText(2);
    EXPECT_TRUE(text.starts_with("(2) ")) << text;
    EXPECT_GT(text.size(), 4U);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    // A code of 0 means "use the last error code", so after setting 13 the text starts with "(13)
    // ".
    krx::platform::SetLastErrorCode(13);
    EXPECT_TRUE(SysErrorText(0).starts_with("(13) ")) << SysErrorText(0);
}

} // namespace
