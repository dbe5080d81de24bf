/*
 * Tests NormalizeDomain, TDomainList and TDomainListPlus. NormalizeDomain reduces an address to
 * its lowercase host, with the port when asked. A list keeps its items as written plus a parallel
 * Origins list of their hosts. CheckPage, IsTrusted, RefererAllowed and AllowOriginValue match
 * those hosts whole against a page's Origin or Referer. TDomainListPlus asks a confirm handler
 * about an unknown page, appends the host with its port on consent and calls the new-domain
 * handler. The thread tests check that an open question blocks no other request, is not asked
 * twice for one host, and that Origins stays in step under replacement.
 */
#include "settings/U_DomainList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Items = std::vector<std::string>;
using namespace std::chrono_literals;

// Long enough for any healthy run, short enough that a hang fails instead of blocking the suite.
constexpr auto kNoHang = 10s;

struct NormalizeCase {
    const char* Name;
    std::string Input;
    std::string WithoutPort;
    std::string WithPort;
};

void PrintTo(const NormalizeCase& C, std::ostream* Os) {
    *Os << C.Name;
}

class NormalizeDomainTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeDomainTest, Normalizes) {
    EXPECT_EQ(NormalizeDomain(GetParam().Input, false), GetParam().WithoutPort);
    EXPECT_EQ(NormalizeDomain(GetParam().Input, true), GetParam().WithPort);
}

// The scheme, path and surrounding blanks and controls are dropped, and letters are lowered only
// in ASCII. A bracketed IPv6 literal keeps its colons, and a bare port survives only when the port
// is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeDomainTest,
    ::testing::Values(
        NormalizeCase{"FullAddress", "https://Shop.Example.org:8443/app/index.html",
                      "shop.example.org", "shop.example.org:8443"},
        NormalizeCase{"PlainHost", "example.com", "example.com", "example.com"},
        NormalizeCase{"HttpUpperCaseScheme", "HTTP://EXAMPLE.com/", "example.com", "example.com"},
        NormalizeCase{"HttpsMixedCaseScheme", "HttpS://a.example:1/x", "a.example", "a.example:1"},
        NormalizeCase{"BlanksAndControlsTrimmed", " \t example.com:80 \r\n", "example.com",
                      "example.com:80"},
        NormalizeCase{"NullOriginStays", "null", "null", "null"},
        NormalizeCase{"LocalhostWithPort", "http://localhost:3000/test", "localhost",
                      "localhost:3000"},
        NormalizeCase{"BarePortIsEmpty", ":8443", "", ":8443"},
        NormalizeCase{"BarePathIsEmpty", "/path", "", ""},
        NormalizeCase{"SchemeOnlyIsEmpty", "https://", "", ""},
        NormalizeCase{"NonAsciiUntouched", "\xd0\x9f.example", "\xd0\x9f.example",
                      "\xd0\x9f.example"},
        NormalizeCase{"Ipv6LiteralKeepsColons", "http://[::1]:8080/x", "[::1]", "[::1]:8080"},
        NormalizeCase{"Ipv6LiteralWithoutPort", "[FE80::1]", "[fe80::1]", "[fe80::1]"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// --- TDomainList ----------------------------------------------------------------------------

TEST(DomainList, TextReplacementDropsBlankItemsAndBuildsOrigins) {
    TDomainList List;
    // True because the items change. The empty item between ";;" is dropped, but ":8443" and
    // "/path" stay as items, while their empty hosts are left out of Origins.
    EXPECT_TRUE(List.SetDomains("example.com;;HTTPS://Shop.Example.org:8443/app; :8443 ;/path"));
    EXPECT_EQ(List.Strings(),
              (Items{"example.com", "HTTPS://Shop.Example.org:8443/app", ":8443", "/path"}));
    EXPECT_EQ(List.Origins().Strings(), (Items{"example.com", "shop.example.org"}));
    // The list now reads back without the blank item; the same text again changes nothing.
    EXPECT_EQ(List.DelimitedText(), "example.com;HTTPS://Shop.Example.org:8443/app;:8443;/path");
    // The same text again returns false: nothing changed.
    EXPECT_FALSE(List.SetDomains(List.DelimitedText()));
    EXPECT_TRUE(List.SetDomains(""));
    EXPECT_EQ(List.Count(), 0U);
    EXPECT_EQ(List.Origins().Count(), 0U);
}

TEST(DomainList, UpdateOriginsFollowsItemsAddedDirectly) {
    TDomainList List;
    List.Add("a.example");
    List.Add("  ");
    List.Add("http://B.example:81");
    // Add leaves Origins alone; UpdateOrigins rebuilds it and also drops the blank item.
    EXPECT_EQ(List.Origins().Count(), 0U);
    List.UpdateOrigins();
    EXPECT_EQ(List.Strings(), (Items{"a.example", "http://B.example:81"}));
    EXPECT_EQ(List.Origins().Strings(), (Items{"a.example", "b.example"}));
}

struct PageCase {
    const char* Name;
    std::string Origin;
    std::string Referer;
    bool Trusted;
    std::string Page;
};

void PrintTo(const PageCase& C, std::ostream* Os) {
    *Os << C.Name;
}

class CheckPageTest : public ::testing::TestWithParam<PageCase> {};

// A list holding example.com (on a port of its own) and example.org.
TEST_P(CheckPageTest, MatchesWholeHostOnly) {
    TDomainList List;
    List.SetDomains("example.com:8443;example.org");
    std::string Page = "untouched";
    // CheckPage reports the page it judged: the Referer when one is given, else the Origin, and it
    // leaves Page untouched when both are empty.
    EXPECT_EQ(List.CheckPage(GetParam().Origin, GetParam().Referer, Page), GetParam().Trusted);
    EXPECT_EQ(Page, GetParam().Page);
    EXPECT_EQ(List.IsTrusted(GetParam().Origin, GetParam().Referer), GetParam().Trusted);
}

// Hosts match whole, in any letter case and on any port. A Referer, when present, decides instead
// of the Origin.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckPageTest,
    ::testing::Values(
        PageCase{"NoOriginNoReferer", "", "", false, "untouched"},
        PageCase{"OriginUpperCase", "https://EXAMPLE.com", "", true, "https://EXAMPLE.com"},
        PageCase{"AnyPortOfTrustedHost", "http://example.com:1234", "", true,
                 "http://example.com:1234"},
        PageCase{"SubdomainNotTrusted", "https://shop.example.com", "", false,
                 "https://shop.example.com"},
        PageCase{"LongerHostNotTrusted", "https://example.com.other.net", "", false,
                 "https://example.com.other.net"},
        PageCase{"PrefixNotTrusted", "https://myexample.com", "", false, "https://myexample.com"},
        PageCase{"RefererDecides", "https://example.org", "https://example.net/page", false,
                 "https://example.net/page"},
        PageCase{"RefererTrusted", "https://evil.example", "https://example.org/x", true,
                 "https://example.org/x"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(DomainList, EmptyListAllowsEveryRefererAndOriginButTrustsNoPage) {
    TDomainList List;
    // With no items, every Referer passes and the Origin header allows "*", yet IsTrusted still
    // refuses.
    EXPECT_TRUE(List.RefererAllowed("https://any.example/page"));
    EXPECT_EQ(List.AllowOriginValue("https://any.example"), "*");
    EXPECT_FALSE(List.IsTrusted("https://any.example", ""));
}

TEST(DomainList, RefererAndAllowedOriginAgainstAFilledList) {
    TDomainList List;
    List.SetDomains("example.com");
    // A request without a Referer passes.
    EXPECT_TRUE(List.RefererAllowed(""));
    EXPECT_TRUE(List.RefererAllowed("https://Example.com:444/deep/page?q=1"));
    EXPECT_FALSE(List.RefererAllowed("https://shop.example.com/"));
    // The allowed origin is the request's own text, letter case and port included.
    EXPECT_EQ(List.AllowOriginValue("https://EXAMPLE.com"), "https://EXAMPLE.com");
    EXPECT_EQ(List.AllowOriginValue("http://example.com:8080"), "http://example.com:8080");
    EXPECT_EQ(List.AllowOriginValue(""), "*");
    // An unlisted origin and the null origin both get "null".
    EXPECT_EQ(List.AllowOriginValue("https://example.net"), "null");
    EXPECT_EQ(List.AllowOriginValue("null"), "null");
}

// --- TDomainListPlus: asking the user -------------------------------------------------------

// Records the questions and answers them from a script.
struct TAsker {
    // Guards Asked, since the handler may be called from several connection threads.
    std::mutex Lock;
    std::vector<std::pair<std::string, std::string>> Asked; // (page, domain)
    // What every question is answered; a test sets it before Bind.
    bool Answer = true;
    std::atomic<int> NewDomains{0};

    void Bind(TDomainListPlus& List) {
        List.SetOnConfirmDomain([this](std::string_view Page, std::string_view Domain) {
            std::lock_guard Guard(Lock);
            Asked.emplace_back(Page, Domain);
            return Answer;
        });
        List.SetOnNewDomain([this] { ++NewDomains; });
    }
};

TEST(DomainListPlus, ConsentStoresHostWithPortAndTrustsFromThenOn) {
    TDomainListPlus List;
    TAsker Asker;
    Asker.Bind(List);
    EXPECT_TRUE(List.IsTrusted("http://localhost:3000", "http://localhost:3000/test"));
    ASSERT_EQ(Asker.Asked.size(), 1U);
    EXPECT_EQ(Asker.Asked[0].first, "http://localhost:3000/test");
    // The question names the page by its Referer and the domain as host with port.
    EXPECT_EQ(Asker.Asked[0].second, "localhost:3000");
    EXPECT_EQ(List.Strings(), (Items{"localhost:3000"}));
    // The item keeps the port, while Origins holds the host alone.
    EXPECT_EQ(List.Origins().Strings(), (Items{"localhost"}));
    EXPECT_EQ(Asker.NewDomains, 1);

    // Any port of that host is now trusted without a question.
    EXPECT_TRUE(List.IsTrusted("http://LOCALHOST:4000", ""));
    EXPECT_EQ(Asker.Asked.size(), 1U);
}

TEST(DomainListPlus, DefaultPortStoresBareHost) {
    TDomainListPlus List;
    TAsker Asker;
    Asker.Bind(List);
    // No explicit port, so the stored item is the lowercase host alone.
    EXPECT_TRUE(List.IsTrusted("https://Example.COM", ""));
    EXPECT_EQ(List.DelimitedText(), "example.com");
}

TEST(DomainListPlus, RefusalRemembersNothingAndAsksAgain) {
    TDomainListPlus List;
    List.SetDomains("example.org");
    TAsker Asker;
    Asker.Answer = false;
    Asker.Bind(List);
    // The Referer names example.net, which is not listed, so the question is about it. A refusal
    // stores nothing, so the same request asks again.
    EXPECT_FALSE(List.IsTrusted("https://example.org", "https://example.net/page"));
    EXPECT_FALSE(List.IsTrusted("https://example.org", "https://example.net/page"));
    ASSERT_EQ(Asker.Asked.size(), 2U);
    EXPECT_EQ(Asker.Asked[0].second, "example.net");
    EXPECT_EQ(List.Strings(), (Items{"example.org"}));
    EXPECT_EQ(Asker.NewDomains, 0);
}

TEST(DomainListPlus, RefusedAtOnceWithoutHandlerOrWithoutPage) {
    TDomainListPlus List;
    // Without a confirm handler, an unknown page is refused.
    EXPECT_FALSE(List.IsTrusted("https://example.com", ""));

    TAsker Asker;
    Asker.Bind(List);
    // No Origin and no Referer, or a scheme without a host, leave nothing to ask about.
    EXPECT_FALSE(List.IsTrusted("", ""));
    EXPECT_FALSE(List.IsTrusted("https://", ""));
    EXPECT_TRUE(Asker.Asked.empty());
    EXPECT_EQ(List.Count(), 0U);

    // Clearing the handler refuses again without asking.
    List.SetOnConfirmDomain({});
    EXPECT_FALSE(List.IsTrusted("https://example.com", ""));
    EXPECT_TRUE(Asker.Asked.empty());
}

// Sandboxed frames and local files send the origin "null": no domain the user could judge, and
// a consent would trust every such page. A Referer still names the page when there is one.
TEST(DomainListPlus, NullOriginRefusedWithoutAskingUnlessRefererNamesThePage) {
    TDomainListPlus List;
    TAsker Asker;
    Asker.Bind(List);
    EXPECT_FALSE(List.IsTrusted("null", ""));
    // The null origin is recognised after trimming and in any letter case.
    EXPECT_FALSE(List.IsTrusted(" NULL ", ""));
    EXPECT_TRUE(Asker.Asked.empty());
    EXPECT_EQ(List.Count(), 0U);
    EXPECT_EQ(List.Origins().Count(), 0U);

    EXPECT_TRUE(List.IsTrusted("null", "https://example.com/page"));
    ASSERT_EQ(Asker.Asked.size(), 1U);
    EXPECT_EQ(Asker.Asked[0].second, "example.com");
    // The null origin alone is still refused, even though example.com is now listed.
    EXPECT_FALSE(List.IsTrusted("null", ""));
    EXPECT_EQ(Asker.Asked.size(), 1U);
}

TEST(DomainListPlus, FailingHandlerLeavesNothingBehind) {
    TDomainListPlus List;
    List.SetOnConfirmDomain(
        [](std::string_view, std::string_view) -> bool { throw std::runtime_error("dialog"); });
    // The exception reaches the caller and nothing is stored.
    EXPECT_THROW((void)List.IsTrusted("https://example.com", ""), std::runtime_error);
    EXPECT_EQ(List.Count(), 0U);
    // The question was closed: the next request asks again instead of waiting for ever.
    TAsker Asker;
    Asker.Bind(List);
    EXPECT_TRUE(List.IsTrusted("https://example.com", ""));
    EXPECT_EQ(Asker.Asked.size(), 1U);
}

// --- Several connection threads -------------------------------------------------------------

// A question that stays open until the test answers it.
struct TOpenQuestion {
    // Asked signals that the handler was entered. AnswerReady is shared, so several handler calls
    // can wait on one answer.
    std::promise<void> Asked;
    std::promise<bool> Answer;
    std::shared_future<bool> AnswerReady{Answer.get_future().share()};
};

TEST(DomainListPlusThreads, OpenQuestionBlocksNoOtherRequest) {
    TDomainListPlus List;
    List.SetDomains("trusted.example");
    TOpenQuestion Slow;
    std::atomic<int> OtherQuestions{0};
    List.SetOnConfirmDomain([&](std::string_view, std::string_view Domain) {
        if (Domain == "slow.example") {
            Slow.Asked.set_value();
            return Slow.AnswerReady.get();
        }
        ++OtherQuestions;
        return true;
    });

    auto SlowRequest =
        std::async(std::launch::async, [&] { return List.IsTrusted("https://slow.example", ""); });
    // Wait until the slow handler has started, so the other requests run while its question is
    // open.
    ASSERT_EQ(Slow.Asked.get_future().wait_for(kNoHang), std::future_status::ready);

    // While the user has not answered: a trusted page passes, another new page gets its own
    // question, and the lists can be read and replaced.
    auto Others = std::async(std::launch::async, [&] {
        bool Ok = List.IsTrusted("https://trusted.example", "");
        Ok = Ok && List.IsTrusted("https://fast.example", "");
        // fast.example was just trusted by consent, so its origin is echoed back.
        Ok = Ok && List.AllowOriginValue("https://fast.example") == "https://fast.example";
        List.SetDomains(List.DelimitedText() + ";third.example");
        return Ok;
    });
    ASSERT_EQ(Others.wait_for(kNoHang), std::future_status::ready);
    EXPECT_TRUE(Others.get());
    // Only fast.example needed a question; trusted.example was already listed.
    EXPECT_EQ(OtherQuestions, 1);

    Slow.Answer.set_value(true);
    EXPECT_TRUE(SlowRequest.get());
    // slow.example is appended after the replacement made in the other thread, so it comes last.
    EXPECT_EQ(List.Strings(),
              (Items{"trusted.example", "fast.example", "third.example", "slow.example"}));
}

TEST(DomainListPlusThreads, ConcurrentRequestsFromOneNewHostAskOnce) {
    TDomainListPlus List;
    TOpenQuestion Question;
    std::atomic<int> Questions{0};
    std::atomic<int> NewDomains{0};
    List.SetOnConfirmDomain([&](std::string_view, std::string_view) {
        // Only the first question signals. Any later question would also wait and raise the count,
        // which the check below rules out.
        if (++Questions == 1) {
            Question.Asked.set_value();
        }
        return Question.AnswerReady.get();
    });
    List.SetOnNewDomain([&] { ++NewDomains; });

    auto First = std::async(std::launch::async,
                            [&] { return List.IsTrusted("https://new.example:8443", ""); });
    ASSERT_EQ(Question.Asked.get_future().wait_for(kNoHang), std::future_status::ready);
    std::vector<std::future<bool>> Later;
    // The same host through Referers with another port and letter case; these must wait for the
    // open question instead of asking again.
    for (const char* Referer : {"https://new.example/a", "http://NEW.example:81/b"}) {
        Later.push_back(std::async(std::launch::async,
                                   [&List, Referer] { return List.IsTrusted("", Referer); }));
    }
    // Give the later requests time to reach the open question; one that comes later still
    // finds the host trusted, so the outcome does not depend on this pause.
    std::this_thread::sleep_for(20ms);
    Question.Answer.set_value(true);

    EXPECT_TRUE(First.get());
    for (auto& Request : Later) {
        EXPECT_TRUE(Request.get());
    }
    EXPECT_EQ(Questions, 1);
    EXPECT_EQ(NewDomains, 1);
    // Only the first request's host with its port was stored.
    EXPECT_EQ(List.Strings(), (Items{"new.example:8443"}));
}

// Readers and consent appends run against text replacements from another thread; the run must
// be free of data races (checked under the thread sanitizer) and end with lists in step.
TEST(DomainListPlusThreads, ReadersAndConsentAgainstTextReplacement) {
    TDomainListPlus List;
    List.SetDomains("base.example");
    List.SetOnConfirmDomain([](std::string_view, std::string_view) { return true; });
    std::atomic<bool> Stop{false};
    std::atomic<int> Wrong{0};

    std::vector<std::thread> Threads;
    // Three readers check base.example over and over while the lists are being replaced.
    for (int T = 0; T < 3; ++T) {
        Threads.emplace_back([&] {
            while (!Stop) {
                // base.example is in every text the replacer writes.
                if (!List.IsTrusted("https://base.example", "") ||
                    !List.RefererAllowed("https://base.example/x") ||
                    List.AllowOriginValue("https://base.example") != "https://base.example") {
                    ++Wrong;
                }
                (void)List.Origins().Strings();
            }
        });
    }
    // A consent thread appends new hosts alongside the replacements.
    Threads.emplace_back([&] {
        for (int N = 0; N < 200 && !Stop; ++N) {
            (void)List.IsTrusted("https://host" + std::to_string(N) + ".example:9000", "");
        }
    });
    for (int N = 0; N < 200; ++N) {
        // Both texts hold base.example in some letter case or port, so a reader never sees it
        // missing.
        List.SetDomains(N % 2 == 0 ? "base.example;other.example" : "Base.Example:1;;x.example");
        (void)List.DelimitedText();
    }
    Stop = true;
    for (auto& Thread : Threads) {
        Thread.join();
    }
    EXPECT_EQ(Wrong, 0);

    // However the writers interleaved, Origins is the host of every item, in item order.
    Items Expected;
    // Rebuild the expected Origins from the final items, in item order.
    for (const auto& Item : List.Strings()) {
        Expected.push_back(NormalizeDomain(Item, false));
    }
    EXPECT_EQ(List.Origins().Strings(), Expected);
}

} // namespace
