/*
 * Tests DelimitedSplit and DelimitedJoin, which turn a text into items and back using a separator
 * and a quote character (semicolon and double quote unless others are given). Outside quotes,
 * split treats blanks and line breaks as separators without making empty items next to a
 * semicolon, while adjacent semicolons do give empty items. Join quotes an item only when it would
 * not read back otherwise. Every join case is split again, so both directions must agree for those
 * inputs.
 */
#include "settings/U_DelimitedText.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Items = std::vector<std::string>;

struct SplitCase {
    const char* Name;
    std::string Text;
    Items Expected;
};

// Lets gtest print each case by its name instead of its bytes.
void PrintTo(const SplitCase& C, std::ostream* Os) {
    *Os << C.Name;
}

class DelimitedSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(DelimitedSplitTest, Splits) {
    EXPECT_EQ(DelimitedSplit(GetParam().Text), GetParam().Expected);
}

// Blanks around a separator add no item, but a blank between two separators is an empty item. A
// text of blanks only gives nothing, while a single separator already gives two items.
INSTANTIATE_TEST_SUITE_P(
    Cases, DelimitedSplitTest,
    ::testing::Values(
        SplitCase{"EmptyGivesNothing", "", {}}, SplitCase{"BlanksOnlyGiveNothing", " \t\r\n ", {}},
        SplitCase{"BlankAfterSeparatorAndEmptyItem",
                  "example.com; example.org:8443;;example.net",
                  {"example.com", "example.org:8443", "", "example.net"}},
        SplitCase{
            "AdjacentSeparators", "example.com;;example.org", {"example.com", "", "example.org"}},
        SplitCase{"TrailingSeparatorGivesEmptyItem", "a;", {"a", ""}},
        SplitCase{"SeparatorsOnly", ";;", {"", "", ""}},
        SplitCase{"BlankSeparatesOutsideQuotes", "a b;c", {"a", "b", "c"}},
        SplitCase{"BlanksAroundSeparatorAddNoItem", "a ; b", {"a", "b"}},
        SplitCase{"BlankBetweenSeparatorsIsEmptyItem", "a; ;b", {"a", "", "b"}},
        SplitCase{"LineBreaksSeparate", "a.example\r\nb.example", {"a.example", "b.example"}},
        SplitCase{"QuotedKeepsBlankAndSeparator", "\"a b;c\";d", {"a b;c", "d"}},
        SplitCase{"DoubledQuoteInsideQuotes", "\"say \"\"hi\"\"\"", {"say \"hi\""}},
        SplitCase{"TwoQuotesAreOneEmptyItem", "\"\"", {""}},
        SplitCase{"UnclosedQuoteRunsToEnd", "x;\"abc", {"x", "abc"}},
        SplitCase{"TextAfterClosingQuoteIsNextItem", "\"a\"b;c", {"a", "b", "c"}},
        SplitCase{
            "UrlWithPortAndPath", "https://Example.org:8443/app", {"https://Example.org:8443/app"}},
        SplitCase{"ColonAtEnd", "example.net:", {"example.net:"}},
        SplitCase{"Utf8BytesAreText",
                  "\xd0\xbf\xd1\x80\xd0\xb8.example;b",
                  {"\xd0\xbf\xd1\x80\xd0\xb8.example", "b"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct JoinCase {
    const char* Name;
    Items Input;
    std::string Expected;
};

void PrintTo(const JoinCase& C, std::ostream* Os) {
    *Os << C.Name;
}

class DelimitedJoinTest : public ::testing::TestWithParam<JoinCase> {};

// Every joined text must also read back as the same items.
TEST_P(DelimitedJoinTest, JoinsAndReadsBack) {
    // The expected text is the shortest form, and the next line checks that it reads back as the
    // input.
    const std::string Text = DelimitedJoin(GetParam().Input);
    EXPECT_EQ(Text, GetParam().Expected);
    EXPECT_EQ(DelimitedSplit(Text), GetParam().Input);
}

// An empty list joins to empty text, so one empty item must be written as two quotes, since an
// empty text splits into nothing. Two empty items need only the separator.
INSTANTIATE_TEST_SUITE_P(
    Cases, DelimitedJoinTest,
    ::testing::Values(JoinCase{"NoItems", {}, ""},
                      JoinCase{"OneEmptyItemIsTwoQuotes", {""}, "\"\""},
                      JoinCase{"TwoEmptyItems", {"", ""}, ";"},
                      JoinCase{"PlainItems", {"a.example", "b.example"}, "a.example;b.example"},
                      JoinCase{"EmptyItemInside", {"a", "", "b"}, "a;;b"},
                      JoinCase{"BlankIsQuoted", {"a b"}, "\"a b\""},
                      JoinCase{"ControlIsQuoted", {"a\tb", "c"}, "\"a\tb\";c"},
                      JoinCase{"SeparatorIsQuoted", {"a;b"}, "\"a;b\""},
                      JoinCase{"QuoteIsDoubled", {"say \"hi\""}, "\"say \"\"hi\"\"\""},
                      JoinCase{"PortAndPathStayPlain",
                               {"example.com:8443", "https://shop.example.org/app"},
                               "example.com:8443;https://shop.example.org/app"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(DelimitedText, OtherDelimiterAndQuote) {
    // Any separator and quote can be given; a quote inside an item is doubled within quotes.
    EXPECT_EQ(DelimitedSplit("a,'b,c',d", ',', '\''), (Items{"a", "b,c", "d"}));
    EXPECT_EQ(DelimitedJoin({"a", "b,c", "it's"}, ',', '\''), "a,'b,c','it''s'");
}

} // namespace
