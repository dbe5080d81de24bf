// Request dispatch with the real handlers: the origin check against the trusted-domain list of
// a real plug-in host, the CORS lines, and commands through a real plug-in library.

#include "test_http_support.h"

#include "host/U_PluginHost.h"
#include "support/U_MainThread.h"
#include "tests/host/PluginLibrary.h"
#include "web/U_RequestHandlers.h"

#include <gmock/gmock.h>

using namespace httptest;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

// The order in which these four lines must close every reply's header block.
constexpr std::string_view StandardLines[] = {"Content-length: ", "Connection: close",
                                              "Date: ", "Server: "};

// The reply's header lines without the four standard ones, after checking these close the block.
std::vector<std::string> OwnLines(const TReply& Reply, std::size_t BodySize) {
    // With fewer than four lines the expectation fails, and all lines are returned so the caller's
    // comparison shows them.
    EXPECT_GE(Reply.Headers.size(), 4u);
    if (Reply.Headers.size() < 4) {
        return Reply.Headers;
    }
    // Own lines are all those before the last four.
    const std::size_t own = Reply.Headers.size() - 4;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_THAT(Reply.Headers[own + i], StartsWith(std::string(StandardLines[i])));
    }
    // The first standard line must carry the body's length.
    EXPECT_EQ(Reply.Headers[own], "Content-length: " + std::to_string(BodySize));
    return {Reply.Headers.begin(), Reply.Headers.begin() + static_cast<long>(own)};
}

// Every reply that grants CORS carries these two lines after Allow-Origin.
const std::string AllowHeaders = "Access-Control-Allow-Headers: content-type, x-compress";
const std::string ContentType = "Content-Type: text/html";

class HttpDispatch : public THttpServerFixture {
protected:
    // The main-thread loop is bound and the host and domain list are set up before the base SetUp,
    // so they are ready for the first request; TearDown resets the host only after the base
    // TearDown.
    void SetUp() override {
        DefaultMainThreadLoop().BindToCurrentThread();
        TPluginHostOptions options;
        options.PluginName = TestPlugin("Recorder");
        options.SettingsFileName = (FLogDir.Folder() / "KRXPluginHost.ini").string();
        Host = std::make_unique<TPluginHost>(options);
        // One entry is a bare host and the other a full URL with a port and path. The tests below
        // trust gov.example by host alone, for example through a Referer with another path.
        DomainList().SetDomains("bank.example;https://gov.example:8443/portal");
        // The callback runs on connection threads: it records the asked domain under FAskLock and
        // answers with FConsent.
        DomainList().SetOnConfirmDomain([this](std::string_view, std::string_view Domain) {
            std::lock_guard guard(FAskLock);
            FAsked.emplace_back(Domain);
            return FConsent;
        });
        THttpServerFixture::SetUp();
    }
    void TearDown() override {
        THttpServerFixture::TearDown();
        Host.reset();
    }

    // The list the handlers check is reached through Host's settings, so changes here affect the
    // next request.
    static TDomainListPlus& DomainList() { return Host->Settings().Server().DomainList(); }

    // A copy is returned under the lock, so the test reads a consistent snapshot while threads may
    // still add.
    std::vector<std::string> Asked() {
        std::lock_guard guard(FAskLock);
        return FAsked;
    }

    TTestLog FLogDir;
    std::mutex FAskLock;
    std::vector<std::string> FAsked; // connection threads add, the test reads; FAskLock
    bool FConsent = false;           // set before any request
};

} // namespace

TEST_F(HttpDispatch, HandlersAreRegisteredOnTheRootPathInKeyOrder) {
    // Keys are written as "METHOD^path".
    EXPECT_THAT(HandlerKeys(), ElementsAre("OPTIONS^/", "POST^/"));
    EXPECT_TRUE(PathRegistered("/"));
    EXPECT_FALSE(PathRegistered("/index.html"));
}

TEST_F(HttpDispatch, PreflightFromTrustedPageGetsTheThreeCorsLinesWithTheOriginAsReceived) {
    struct TCase {
        const char* Name;
        std::string Headers;
        std::string AllowOrigin;
    };
    // The header name matches in any case, and the Origin is echoed with surrounding spaces cut
    // but its spelling kept. Without an Origin, a trusted Referer gives "*"; an untrusted Origin
    // with a trusted Referer still gets 200, but with "null". No case asks the user.
    const TCase cases[] = {
        {"trusted Origin", "Origin: https://bank.example\r\n", "https://bank.example"},
        {"Origin in its own spelling", "oRiGiN:   HTTPS://Bank.Example:443  \r\n",
         "HTTPS://Bank.Example:443"},
        {"no Origin, trusted Referer", "Referer: https://gov.example/page\r\n", "*"},
        {"untrusted Origin, trusted Referer",
         "Origin: https://evil.example\r\nReferer: https://bank.example/x\r\n", "null"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TReply reply =
            SplitReply(Exchange("OPTIONS / HTTP/1.1\r\n" + c.Headers + "\r\n").Reply);
        EXPECT_EQ(reply.StatusLine, "HTTP/1.0 200");
        EXPECT_THAT(OwnLines(reply, 0), ElementsAre("Access-Control-Allow-Origin: " + c.AllowOrigin,
                                                    AllowHeaders, ContentType));
        EXPECT_EQ(reply.Body, "");
    }
    EXPECT_TRUE(Asked().empty());
}

TEST_F(HttpDispatch, RefusedPageGets403WithoutCorsLinesAndThePluginIsNotCalled) {
    ASSERT_TRUE(Host->LoadPlugin());
    TPluginLibrary library(TestPlugin("Recorder"));
    // The journal is cleared so that only calls made during these requests would show.
    library.ClearJournal();
    for (const char* method : {"POST", "OPTIONS"}) {
        SCOPED_TRACE(method);
        const TReply reply = SplitReply(Exchange(std::string(method) +
                                                 " / HTTP/1.1\r\nOrigin: https://evil.example\r\n"
                                                 "Content-Length: 4\r\n\r\nsign")
                                            .Reply);
        EXPECT_EQ(reply.StatusLine, "HTTP/1.0 403");
        EXPECT_TRUE(OwnLines(reply, 0).empty());
        EXPECT_EQ(reply.Body, "");
    }
    // The plug-in's journal stays empty, and each refused request asked once with the host name
    // alone.
    EXPECT_EQ(library.Journal(), "");
    EXPECT_THAT(Asked(), ElementsAre("evil.example", "evil.example"));
    Host->UnloadPlugin();
}

TEST_F(HttpDispatch, TrustedCommandReachesThePluginAndItsReplyComesBackWithCorsLines) {
    ASSERT_TRUE(Host->LoadPlugin());
    const TReply reply = SplitReply(Exchange("POST / HTTP/1.1\r\nOrigin: https://bank.example\r\n"
                                             "Content-Length: 9\r\n\r\n{\"cmd\":1}")
                                        .Reply);
    EXPECT_EQ(reply.StatusLine, "HTTP/1.0 200");
    // The body length is passed so that Content-length is checked against the plug-in's actual
    // reply.
    EXPECT_THAT(OwnLines(reply, reply.Body.size()),
                ElementsAre("Access-Control-Allow-Origin: https://bank.example", AllowHeaders,
                            ContentType));
    EXPECT_THAT(reply.Body, StartsWith("{\"cmd\":1}"));
    Host->UnloadPlugin();
}

TEST_F(HttpDispatch, TrustedCommandWithoutPluginGets500WithCorsLinesAndLengthZero) {
    // No plug-in is loaded in this test, which gives 500, with the CORS lines and a zero length
    // still sent.
    const TReply reply = SplitReply(Exchange("POST / HTTP/1.1\r\nOrigin: https://bank.example\r\n"
                                             "Content-Length: 4\r\n\r\nsign")
                                        .Reply);
    EXPECT_EQ(reply.StatusLine, "HTTP/1.0 500");
    EXPECT_THAT(OwnLines(reply, 0), ElementsAre("Access-Control-Allow-Origin: https://bank.example",
                                                AllowHeaders, ContentType));
    EXPECT_EQ(reply.Body, "");
}

TEST_F(HttpDispatch, ConsentedPageIsAnsweredAndItsDomainAdded) {
    FConsent = true;
    const TReply reply =
        SplitReply(Exchange("OPTIONS / HTTP/1.1\r\nOrigin: https://new.example\r\n\r\n").Reply);
    EXPECT_EQ(reply.StatusLine, "HTTP/1.0 200");
    EXPECT_THAT(OwnLines(reply, 0),
                ::testing::Contains("Access-Control-Allow-Origin: https://new.example"));
    EXPECT_THAT(Asked(), ElementsAre("new.example"));
    // IndexOf of 0 or more means the consented host is now in the list.
    EXPECT_GE(DomainList().Origins().IndexOf("new.example"), 0);
}

TEST_F(HttpDispatch, OriginWithControlCharacterIsNeverEchoedNorShownToTheUser) {
    FConsent = true;
    struct TCase {
        const char* Name;
        std::string Headers;
        const char* Status;
        std::vector<std::string> Own;
    };
    const std::vector<std::string> nullOrigin = {"Access-Control-Allow-Origin: null", AllowHeaders,
                                                 ContentType};
    // A control character in the Origin means it is never echoed. With a trusted Referer the reply
    // is 200 with "null", without one it is 403, and the user is never asked even though consent
    // would be given.
    const TCase cases[] = {
        // The path is cut before the host is looked up: bank.example is trusted here.
        {"lone LF, trusted Referer",
         "Origin: https://bank.example/\nSet-Cookie: a=1\r\nReferer: https://bank.example/\r\n",
         "200", nullOrigin},
        {"TAB inside, trusted Referer",
         "Origin: https://bank.example/\tx\r\nReferer: https://bank.example/\r\n", "200",
         nullOrigin},
        {"lone LF, no Referer", "Origin: https://bank.example/\nX: 1\r\n", "403", {}},
        {"lone CR, no Referer", "Origin: https://other.example/\rX: 1\r\n", "403", {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TReply reply =
            SplitReply(Exchange("OPTIONS / HTTP/1.1\r\n" + c.Headers + "\r\n").Reply);
        EXPECT_EQ(reply.StatusLine, std::string("HTTP/1.0 ") + c.Status);
        EXPECT_EQ(OwnLines(reply, 0), c.Own);
    }
    EXPECT_TRUE(Asked().empty());
}

TEST_F(HttpDispatch, CheckOriginEmptiesTheRequestHeadersEitherWay) {
    THeaderList headers = {"Origin: https://bank.example", "Cookie: secret"};
    int result = 500;
    // For a trusted origin the result keeps its value and the request's two lines are replaced by
    // three.
    EXPECT_TRUE(CheckOrigin(DomainList(), headers, result));
    EXPECT_EQ(result, 500);
    EXPECT_EQ(headers.size(), 3u);
    headers = {"Origin: https://evil.example", "Cookie: secret"};
    // For a refused origin the result becomes 403 and the list is left empty.
    EXPECT_FALSE(CheckOrigin(DomainList(), headers, result));
    EXPECT_EQ(result, 403);
    EXPECT_TRUE(headers.empty());
}

TEST_F(HttpDispatch, CleanupRunsTheQuestionAServingThreadWaitsForOnTheMainThread) {
    // The user is asked on the main thread; the clean-up there must keep serving such calls
    // while it waits, or a thread waiting for an answer would never end.
    std::atomic<bool> asking{false};
    std::atomic<bool> answeredOnMainThread{false};
    // The callback hands a call to the main thread and then refuses the domain.
    DomainList().SetOnConfirmDomain([&](std::string_view, std::string_view) {
        asking = true;
        RunOnMainThread([&] { answeredOnMainThread = IsMainThread(); });
        return false;
    });
    TClient client(Port);
    // A serving thread must already hold the connection before Stop, so the request is still
    // handled after the server stops.
    ASSERT_TRUE(WaitUntil([] { return ServerThreads().Count() == 1; }));
    Daemon->Stop();
    client.Send("OPTIONS / HTTP/1.1\r\nOrigin: https://new.example\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return asking.load(); }));
    // This thread is the main thread. CleanupServerThreads must run the queued call while it
    // waits, and afterwards no serving thread may be left.
    CleanupServerThreads();
    EXPECT_TRUE(answeredOnMainThread.load());
    EXPECT_EQ(ThttpThread::LiveCount(), 0);
}
