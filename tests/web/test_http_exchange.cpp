// The HTTP exchange of a connection thread, over real loopback sockets against a running
// listener: request line, header block, body, reply format and the cases that get no reply.

#include "test_http_support.h"

#include "web/U_HttpSocket.h"

#include <gmock/gmock.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

using namespace httptest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// What the recording handler saw, shared with the connection threads.
struct TSeen {
    // Every field below is read and written only under this lock, because EchoHandler runs on
    // connection threads while the test thread reads the record through Calls() and Data().
    std::mutex Lock;
    int Calls = 0;
    std::string Method, URI, Data;
    THeaderList Headers;
};
// The function-local static gives every connection thread and every test one shared record. It is
// built on its first call and outlives each fixture, so RegisterTestHandlers has to reset it.
TSeen& Seen() {
    static TSeen seen;
    return seen;
}

// Answers 200 with one header line of its own and the request body as the reply text.
void EchoHandler(std::string_view Method, std::string_view URI, std::string_view Data,
                 THeaderList& AHeaders, std::string& AReply, int& AResult) {
    // The request is recorded first. AHeaders is then replaced with the single line "X-Handler:
    // echo", so the request's own headers never come back in the reply. Calls counts only this
    // handler, so the counts in the tests measure how often a POST reached it.
    std::lock_guard guard(Seen().Lock);
    ++Seen().Calls;
    Seen().Method = Method;
    Seen().URI = URI;
    Seen().Data = Data;
    Seen().Headers = AHeaders;
    AHeaders = {"X-Handler: echo"};
    AReply = std::string(Data);
    AResult = 200;
}

// Answers GET with a fixed HTML body and a Content-Type header. It records nothing, so GET
// requests leave Calls() unchanged.
void StatusHandler(std::string_view, std::string_view, std::string_view, THeaderList& AHeaders,
                   std::string& AReply, int& AResult) {
    AHeaders = {"Content-Type: text/html; charset=utf-8"};
    AReply = "<b>status</b>";
    AResult = 200;
}

// Copies a request header into the reply, as a careless handler might.
void ReflectHandler(std::string_view, std::string_view, std::string_view, THeaderList& AHeaders,
                    std::string& AReply, int& AResult) {
    // GetHeaderValue reads the request header's value, and the value is put into a reply header as
    // it stands. The test at 249 checks that any CR or LF inside it is still gone from the reply.
    AHeaders = {"X-Reflected: " + GetHeaderValue("x-value", AHeaders)};
    AReply = "ok";
    AResult = 200;
}

// Throws out of the handler call for every THROW request. The test at 277 checks that the
// connection thread logs this and closes without a reply.
void ThrowingHandler(std::string_view, std::string_view, std::string_view, THeaderList&,
                     std::string&, int&) {
    throw std::runtime_error("handler broke");
}

class HttpExchange : public THttpServerFixture {
protected:
    // Calls, Data and Headers are cleared before the handlers are registered, because the static
    // record survives from the previous test. Method and URI are not cleared, and only the test at
    // 126 reads them, after its own request.
    void RegisterTestHandlers() override {
        {
            std::lock_guard guard(Seen().Lock);
            Seen().Calls = 0;
            Seen().Data.clear();
            Seen().Headers.clear();
        }
        RegisterHandler({"POST"}, EchoHandler);
        RegisterHandler({"GET"}, StatusHandler);
        RegisterHandler({"REFLECT"}, ReflectHandler);
        RegisterHandler({"THROW"}, ThrowingHandler);
    }
    // Returns a copy taken under the lock, so the comparison in the test does not race a
    // connection thread.
    static int Calls() {
        std::lock_guard guard(Seen().Lock);
        return Seen().Calls;
    }
    static std::string Data() {
        std::lock_guard guard(Seen().Lock);
        return Seen().Data;
    }
};

} // namespace

// Each case is one connection. Expected is both what EchoHandler saw and the reply body. "no space
// after the colon", a missing header, a negative value, trailing letters, and 4294967301 (2^32 +
// 5, which would read as 5 if cut to 32 bits) all give an empty body. "empty first header" skips
// the blank value and takes 3 from the second line. With "bytes beyond the length", only 2 bytes
// are read.
TEST_F(HttpExchange, BodyLengthComesFromTheFirstNonEmptyLengthHeaderSpelledWithColonAndSpace) {
    struct TCase {
        const char* Name;
        std::string Request;
        std::string Expected;
    };
    // The length 6 is passed explicitly so the embedded NUL is kept. The CR LF inside the body
    // must not end anything once the header block is over.
    const std::string b = std::string("a\0b\r\nc", 6);
    const TCase cases[] = {
        {"lower-case name", "POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello", "hello"},
        {"no space after the colon", "POST / HTTP/1.1\r\nContent-Length:5\r\n\r\nhello", ""},
        {"blanks around the value", "POST / HTTP/1.1\r\nContent-Length:    7  \t\r\n\r\nabcdefg",
         "abcdefg"},
        {"empty first header",
         "POST / HTTP/1.1\r\nContent-Length: \r\nContent-Length: 3\r\n\r\nxyz", "xyz"},
        {"binary body with CR LF", "POST / HTTP/1.0\r\nCONTENT-LENGTH: 6\r\n\r\n" + b, b},
        {"no length header", "POST / HTTP/1.0\r\nHost: x\r\n\r\nignored", ""},
        {"negative length", "POST / HTTP/1.0\r\nContent-Length: -5\r\n\r\nignored", ""},
        {"not a number", "POST / HTTP/1.0\r\nContent-Length: 12abc\r\n\r\nignored", ""},
        {"beyond 32 bits", "POST / HTTP/1.0\r\nContent-Length: 4294967301\r\n\r\nignored", ""},
        {"bytes beyond the length", "POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nabcdef", "ab"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The count is taken before each case, so every case must add exactly one handler call,
        // even the ones with an empty body.
        const int before = Calls();
        const TReply reply = SplitReply(Exchange(c.Request).Reply);
        // The status line is "HTTP/1.0 200" even for HTTP/1.1 requests.
        EXPECT_EQ(reply.StatusLine, "HTTP/1.0 200");
        EXPECT_EQ(Calls(), before + 1);
        EXPECT_EQ(Data(), c.Expected);
        EXPECT_EQ(reply.Body, c.Expected);
    }
}

// Runs of blanks and a trailing "extra" token on the request line still give method POST and the
// full URI. Header lines end only at CR LF, so the lone LF stays inside "x-a". The folded
// continuation is kept as its own line, and the repeated X-A lines keep their order.
TEST_F(HttpExchange, HeaderLinesKeepLoneLineFeedsOrderAndRepeats) {
    // Registers the echo handler again for this URI. The 404 cases at 223 show that a POST to a
    // path other than "/" gets no handler otherwise.
    RegisterHandler({"POST"}, EchoHandler, {"/path?q=1%20x"});
    Exchange("POST  /path?q=1%20x  HTTP/1.0  extra\r\nX-A: 1\r\nx-a:   two\nlines \r\n"
             "Folded:\r\n continued\r\nX-A: 3\r\n\r\n");
    std::lock_guard guard(Seen().Lock);
    EXPECT_EQ(Seen().Method, "POST");
    EXPECT_EQ(Seen().URI, "/path?q=1%20x");
    EXPECT_THAT(Seen().Headers,
                ElementsAre("X-A: 1", "x-a:   two\nlines ", "Folded:", " continued", "X-A: 3"));
}

// None of these requests gets a single byte back, and none reaches EchoHandler. The first six fail
// on the request line. The last three wait for data that never comes, so the 400 ms read time-out
// of ShortTimeouts is what closes them.
TEST_F(HttpExchange, BadRequestsAreClosedWithoutReplyAndNeverReachTheHandler) {
    struct TCase {
        const char* Name;
        std::string Request;
    };
    const TCase cases[] = {
        {"HTTPS protocol token", "POST / HTTPS/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"lower-case protocol", "POST / http/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"method alone", "POST\r\n"},
        {"method and blanks", "POST    \r\n"},
        {"empty first line", "\r\nPOST / HTTP/1.0\r\n\r\n"},
        {"blank before the method", " POST / HTTP/1.0\r\n\r\n"},
        {"body shorter than declared", "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"},
        {"header block never ends", "POST / HTTP/1.0\r\nContent-Length: 0\r\n"},
        {"request line never ends", "POST / HTTP/1.0"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TClient client(Port);
        client.Send(c.Request);
        // The clock starts after the send, so the measured time is the server's wait alone.
        const auto start = std::chrono::steady_clock::now();
        const TClientResult result = client.ReadAll();
        EXPECT_TRUE(result.Closed);
        EXPECT_EQ(result.Reply, "");
        // Closed by the read time-out at the latest, not by the client's patience.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    // This check covers all cases together: a single call here would mean a bad request reached
    // EchoHandler.
    EXPECT_EQ(Calls(), 0);
}

// Three of the ten declared body bytes arrive. The connection must stay open for about one read
// time-out and then close with no reply and no handler call.
TEST_F(HttpExchange, BodyThatStopsShortIsDroppedAfterTheReadTimeOut) {
    TClient client(Port);
    client.Send("POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc");
    const auto start = std::chrono::steady_clock::now();
    const TClientResult result = client.ReadAll();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(result.Closed);
    EXPECT_EQ(result.Reply, "");
    // The 50 ms subtracted is slack for timer granularity. The close must not come clearly before
    // the time-out.
    EXPECT_GE(waited, Timeouts.ReadTimeout - 50ms);
    EXPECT_EQ(Calls(), 0);
}

// The reply "abcd" proves that the connection survived about 750 ms in all, so the wait restarts
// on each arrival rather than covering the whole request.
TEST_F(HttpExchange, EachWaitForDataStartsAgainWhenDataArrives) {
    // Five pieces 150 ms apart under a 400 ms wait: longer than one wait in all, yet never
    // 400 ms of silence.
    TClient client(Port);
    // The splits fall inside tokens ("HT|TP", "Le|ngth") and between the CR LF of the empty line
    // and the body. Line assembly must therefore span several reads.
    for (const char* piece : {"POST / HT", "TP/1.0\r\nContent-Le", "ngth: 4\r\n", "\r\nab", "cd"}) {
        client.Send(piece);
        std::this_thread::sleep_for(150ms);
    }
    const TReply reply = SplitReply(client.ReadAll().Reply);
    EXPECT_EQ(reply.StatusLine, "HTTP/1.0 200");
    EXPECT_EQ(reply.Body, "abcd");
}

// The four standard headers follow the handler's own header, in this order, with the lower-case
// "l" in "Content-length". The request's X-Mine header is absent because EchoHandler replaced the
// list.
TEST_F(HttpExchange, ReplyHeaderBlockEndsWithTheFourStandardLinesInOrder) {
    const TReply reply =
        SplitReply(Exchange("POST / HTTP/1.1\r\nContent-Length: 3\r\nX-Mine: 1\r\n\r\nabc").Reply);
    ASSERT_TRUE(reply.HasHeaderBlock);
    EXPECT_EQ(reply.StatusLine, "HTTP/1.0 200");
    ASSERT_EQ(reply.Headers.size(), 5u);
    EXPECT_EQ(reply.Headers[0], "X-Handler: echo");
    EXPECT_EQ(reply.Headers[1], "Content-length: 3");
    EXPECT_EQ(reply.Headers[2], "Connection: close");
    // The pattern requires a weekday, a day of month without a leading zero, an English month
    // name, a four-digit year, a 24-hour time, and a signed four-digit offset.
    EXPECT_TRUE(std::regex_match(
        reply.Headers[3], std::regex("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [1-9][0-9]? "
                                     "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                     "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] [+-][0-9]{4}")))
        << reply.Headers[3];
    EXPECT_EQ(reply.Headers[4], "Server: " + ServerSignature());
    EXPECT_EQ(reply.Body, "abc");
}

TEST_F(HttpExchange, EmptyReplyBodyIsAnnouncedWithLengthZero) {
    // The request has no Content-Length header, so the body is empty, yet the reply still
    // announces length 0.
    const TReply reply = SplitReply(Exchange("POST / HTTP/1.0\r\n\r\n").Reply);
    EXPECT_EQ(reply.StatusLine, "HTTP/1.0 200");
    EXPECT_THAT(reply.Headers, ::testing::Contains("Content-length: 0"));
    EXPECT_EQ(reply.Body, "");
}

// A GET without a protocol token is answered with only the status line, CR LF and the body.
// SplitReply would find no header block in this reply.
TEST_F(HttpExchange, RequestWithoutProtocolGetsStatusLineThenBodyWithoutHeaders) {
    // The bytes after the request line are not read as headers.
    const TClientResult result = Exchange("GET /\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(result.Reply, "HTTP/1.0 200\r\n<b>status</b>");
}

// A known method on an unknown path gives 404. An unregistered method gives 405, and method names
// match case-sensitively ("post"). These replies carry only the four standard headers, never
// X-Mine or the handlers' own, and an empty body.
TEST_F(HttpExchange, NotFoundAndNotAllowedNeverRepeatTheRequestHeaders) {
    struct TCase {
        std::string Request;
        const char* Status;
    };
    const TCase cases[] = {
        {"GET /index.html HTTP/1.0\r\nContent-Length: 3\r\nX-Mine: 1\r\n\r\nabc", "404"},
        {"POST /other HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "404"},
        {"PUT / HTTP/1.0\r\nContent-Length: 3\r\nX-Mine: 1\r\n\r\nabc", "405"},
        {"HEAD / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "405"},
        {"post / HTTP/1.0\r\nContent-Length: 3\r\nX-Mine: 1\r\n\r\nabc", "405"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Request);
        const TReply reply = SplitReply(Exchange(c.Request).Reply);
        EXPECT_EQ(reply.StatusLine, std::string("HTTP/1.0 ") + c.Status);
        ASSERT_EQ(reply.Headers.size(), 4u);
        EXPECT_EQ(reply.Headers[0], "Content-length: 0");
        EXPECT_EQ(reply.Headers[1], "Connection: close");
        EXPECT_THAT(reply.Headers[2], ::testing::StartsWith("Date: "));
        EXPECT_THAT(reply.Headers[3], ::testing::StartsWith("Server: "));
        EXPECT_EQ(reply.Body, "");
    }
    // Since only EchoHandler counts, this shows that neither "POST /other" nor "post /" reached
    // it.
    EXPECT_EQ(Calls(), 0);
}

// The lone LF and the lone CR do not end the request's header line, so X-Value holds the whole
// remainder. In the reply both characters are removed, which glues the pieces into one X-Reflected
// line; no line may start with Set-Cookie.
TEST_F(HttpExchange, ReplyHeaderLineNeverCarriesALineBreakFromTheRequest) {
    // A lone LF belongs to the request's header line; the reply must not turn it into a line.
    const TReply reply = SplitReply(
        Exchange("REFLECT / HTTP/1.0\r\nX-Value: a\nSet-Cookie: evil=1\rX: 2\r\n\r\n").Reply);
    EXPECT_EQ(reply.StatusLine, "HTTP/1.0 200");
    ASSERT_FALSE(reply.Headers.empty());
    EXPECT_EQ(reply.Headers[0], "X-Reflected: aSet-Cookie: evil=1X: 2");
    for (const auto& h : reply.Headers) {
        EXPECT_FALSE(h.starts_with("Set-Cookie")) << h;
    }
}

// Each part is searched from the position of the previous match, so the log must contain them in
// this order. "ping" is expected twice, once as request data and once as the reply body.
TEST_F(HttpExchange, ExchangeIsLoggedStepByStep) {
    TTestLog log;
    Exchange("POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\nping");
    // The test waits until every connection thread has ended, so the last log lines are written
    // before the file is read.
    ASSERT_TRUE(WaitUntil([] { return ThttpThread::LiveCount() == 0; }));
    const std::string text = log.Text();
    std::size_t at = 0;
    for (const char* part :
         {"Variables:", "Method=POST", "URI=/", "Protocol=HTTP/1.0",
          "Headers:", "Content-Length: 4", "Data:", "ping", "Reply: Status = 200",
          "X-Handler: echo", "Reply [POST]: WriteBuffer done.", "ping", "Reply: SendReply done."}) {
        const auto found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n" << text;
        at = found;
    }
}

// The thrown message and the location name must both appear in the log, and the client sees only a
// close.
TEST_F(HttpExchange, HandlerExceptionIsLoggedAndTheConnectionClosedWithoutReply) {
    TTestLog log;
    const TClientResult result = Exchange("THROW / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(result.Closed);
    EXPECT_EQ(result.Reply, "");
    ASSERT_TRUE(WaitUntil([] { return ThttpThread::LiveCount() == 0; }));
    EXPECT_THAT(log.Text(), HasSubstr("ThttpThread.Execute"));
    EXPECT_THAT(log.Text(), HasSubstr("handler broke"));
}

// No listener is involved here. A connected socket pair feeds ThttpThread directly, and Execute
// runs to the end on the test thread.
TEST_F(HttpExchange, ReplyToAClientThatLeftIsLoggedAsSendError) {
    TTestLog log;
    krx::platform::TSocket server, client;
    int code = 0;
    ASSERT_TRUE(krx::platform::CreateSocketPair(server, client, code));
    auto peer = std::make_unique<krx::platform::TTcpTransport>(std::move(client));
    ASSERT_TRUE(peer->SendAll("POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi"));
    peer.reset(); // the client leaves: its request stays readable, the reply cannot go
    // The constructor's second argument is nullptr and its third is 200 ms. The request is already
    // fully buffered, so the exchange does not depend on waiting.
    auto connection = std::make_shared<ThttpThread>(std::move(server), nullptr, 200ms);
    connection->Execute();
    connection.reset();
    const std::string text = log.Text();
    const auto error = text.find("Error while sending reply (");
    ASSERT_NE(error, std::string::npos) << text;
    // "SendReply done." is still logged after the send error, so the failure does not cut the
    // exchange short. Data() being "hi" shows the handler ran before the send.
    EXPECT_NE(text.find("Reply: SendReply done.", error), std::string::npos);
    EXPECT_EQ(Data(), "hi");
}

// The HOLD handler keeps one connection thread busy while CleanupServerThreads runs. A connection
// accepted during that clean-up must be closed without reply or handler call. Release is set only
// after that late exchange, so the clean-up cannot finish before it.
TEST_F(HttpExchange, NothingEntersWhileTheCleanupWaitsForAThreadStillServing) {
    // Static: the handler may outlive a failed test.
    static std::atomic<bool> entered;
    static std::atomic<bool> release;
    // Both flags are reset because, as statics, they keep their values from any earlier run.
    entered = false;
    release = false;
    RegisterHandler({"HOLD"}, [](std::string_view, std::string_view, std::string_view, THeaderList&,
                                 std::string&, int& AResult) {
        entered = true;
        // WaitUntil gives up after its default 5 s, so the handler returns even if release is
        // never set.
        WaitUntil([] { return release.load(); });
        AResult = 200;
    });
    TClient holder(Port);
    holder.Send("HOLD / HTTP/1.0\r\n\r\n");
    // Waiting until the holder is inside the handler ensures the clean-up finds a thread still
    // serving.
    ASSERT_TRUE(WaitUntil([] { return entered.load(); }));

    // Once the clean-up has taken the holder over, a new connection comes in.
    TClientResult late;
    std::thread other([&] {
        // An empty thread list is taken as the sign that the clean-up has taken the holder over.
        WaitUntil([] { return ServerThreads().Count() == 0; });
        late = Exchange("POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi");
        release = true;
    });
    // Blocks on the test thread until the holder's handler returns, which happens only after the
    // other thread sets release.
    CleanupServerThreads();
    other.join();
    EXPECT_TRUE(late.Closed);
    EXPECT_EQ(late.Reply, "");
    EXPECT_EQ(Calls(), 0);
}

// ---- Pieces of the exchange --------------------------------------------------------------

TEST(HttpHeaderValue, FirstMatchingLineWithANonEmptyTrimmedValueWins) {
    // The first line has no space after the colon. The second has a value that is blank once
    // trimmed. The third has a longer name. The fourth wins: its leading \x01 and trailing space
    // and \x02 are trimmed, but \x7f stays. The fifth is never reached.
    const THeaderList headers = {
        "Origin:http://nospace.example", "ORIGIN: \t ", "Origins: http://longer-name.example",
        "origin:  \x01http://a.example/x \x7f\x02 ", "Origin: http://second.example"};
    EXPECT_EQ(GetHeaderValue("origin", headers), "http://a.example/x \x7f");
    EXPECT_EQ(GetHeaderValue("referer", headers), "");
    EXPECT_EQ(GetHeaderValue("origin", {}), "");
    // Only the first ": " separates name from value, so a value may itself contain ": ".
    EXPECT_EQ(GetHeaderValue("X", {"X: a: b"}), "a: b");
}

// Only the space character separates tokens: a tab stays part of the token, and a leading space
// yields an empty token. Spaces are then trimmed from both ends of what remains.
TEST(HttpNextToken, SplitsAtTheFirstSpaceAndTrimsSpacesOnly) {
    struct TCase {
        std::string Line, Token, Rest;
    };
    const TCase cases[] = {
        {"GET / HTTP/1.0", "GET", "/ HTTP/1.0"},
        {"GET    /   HTTP/1.0  ", "GET", "/   HTTP/1.0"},
        {"GET", "GET", ""},
        {" GET /", "", "GET /"},
        {"\tGET /", "\tGET", "/"},
        {"", "", ""},
    };
    for (const TCase& c : cases) {
        std::string line = c.Line;
        EXPECT_EQ(NextToken(line), c.Token) << c.Line;
        EXPECT_EQ(line, c.Rest) << c.Line;
    }
}

TEST(HttpDate, Rfc822FormWithDayWithoutLeadingZeroAndSignedOffset) {
    // The last argument is the offset in minutes: 180 gives +0300 and -330 gives -0530.
    EXPECT_EQ(FormatRfc822Date(2023, 6, 6, 14, 5, 9, 180), "Tue, 6 Jun 2023 14:05:09 +0300");
    EXPECT_EQ(FormatRfc822Date(2024, 2, 29, 0, 0, 0, 0), "Thu, 29 Feb 2024 00:00:00 +0000");
    EXPECT_EQ(FormatRfc822Date(1999, 12, 31, 23, 59, 59, -330), "Fri, 31 Dec 1999 23:59:59 -0530");
}

TEST(HttpServerSignature, IsExecutableNameSlashFileVersion) {
    // The name must be test_web followed by a dotted numeric version.
    EXPECT_TRUE(std::regex_match(ServerSignature(), std::regex("test_web/[0-9]+(\\.[0-9]+)*")))
        << ServerSignature();
}

// ---- The connection socket ---------------------------------------------------------------

namespace {
// The connected pair puts TConnectionSocket on one side and a plain transport on the other, so
// line and body reads can be fed byte by byte without a listener.
struct TPair {
    TPair() {
        krx::platform::TSocket a, b;
        int code = 0;
        EXPECT_TRUE(krx::platform::CreateSocketPair(a, b, code));
        Server = std::make_unique<TConnectionSocket>(
            std::make_unique<krx::platform::TTcpTransport>(std::move(a)));
        Client = std::make_unique<krx::platform::TTcpTransport>(std::move(b));
    }
    std::unique_ptr<TConnectionSocket> Server;
    std::unique_ptr<krx::platform::TTcpTransport> Client;
};
} // namespace

// Neither a lone CR nor a lone LF ends a line, and a CR LF split across two sends still does.
// RecvLine returns "" both for an empty line and on a time-out; LastError tells the two apart. The
// "-bytes" left over after RecvExact survive the time-out and begin the next line.
TEST(HttpConnectionSocket, LinesEndOnlyWithCrLfAndWhatFollowsStaysForTheNextRead) {
    TPair p;
    p.Client->SendAll("one\rtwo\nthree\r");
    p.Client->SendAll("\nfour\r\n\r\nBODY-bytes");
    EXPECT_EQ(p.Server->RecvLine(100ms), "one\rtwo\nthree");
    EXPECT_EQ(p.Server->RecvLine(100ms), "four");
    EXPECT_EQ(p.Server->RecvLine(100ms), "");
    EXPECT_EQ(p.Server->LastError(), 0);
    std::string body;
    EXPECT_EQ(p.Server->RecvExact(body, 4, 100ms), 4u);
    EXPECT_EQ(body, "BODY");
    EXPECT_EQ(p.Server->RecvLine(50ms), "");
    EXPECT_EQ(p.Server->LastError(), krx::platform::SocketTimeoutErrorCode());
    p.Client->SendAll("-more\r\n");
    EXPECT_EQ(p.Server->RecvLine(100ms), "-bytes-more");
}

// Ten bytes arrive and the peer shuts down while 2147483647 are requested. RecvExact returns 10
// with the closed error code. The capacity check shows that the buffer grows with the bytes
// received and is not reserved for the declared length.
TEST(HttpConnectionSocket, BodyBufferGrowsWithTheBytesThatArriveNotWithTheDeclaredLength) {
    TPair p;
    p.Client->SendAll("0123456789");
    krx::platform::ShutdownSocket(p.Client->Handle());
    std::string body;
    EXPECT_EQ(p.Server->RecvExact(body, 2147483647u, 100ms), 10u);
    EXPECT_EQ(body, "0123456789");
    EXPECT_EQ(p.Server->LastError(), krx::platform::SocketClosedErrorCode());
    EXPECT_LT(body.capacity(), 1u << 20);
}
