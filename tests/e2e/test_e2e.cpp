// The real program in a folder of its own, talked to by real clients.

#include "tests/e2e/HostProcess.h"

#include "krx_version.h"
#include "platform/Signals.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using krx::platform::TChildProcess;

namespace {

// Two entries separated by a semicolon: a bare host and a full origin with scheme and port. The
// publication test expects one storage file for the bare host under each of http and https, with
// port 0, and one for the full origin under its own scheme and port.
constexpr const char* TrustedDomains = "trusted.example;https://secure.example:8443";
constexpr const char* TrustedOrigin = "http://trusted.example";
// Lies outside TrustedDomains and drives every 403 case below.
constexpr const char* UntrustedOrigin = "http://evil.example";
// How long the program may take to end after a request to end.
constexpr auto EndWait = 20s;

// Reads the whole file in binary mode, so the log's byte-order mark and CRLF line ends arrive
// unchanged. A file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
}

// Each test gets its own THostFolder, so ports, HOME, temporary files and logs never carry over
// from one test to the next.
class HostProgram : public ::testing::Test {
protected:
    THostFolder Folder;

    // Starts the program and waits until it serves; the test fails with its output otherwise.
    TChildProcess StartServing(std::vector<std::string> Args = {"--headless"}) {
        // StartServing hands back the process even when it never serves, so the test can still end
        // it. It uses ADD_FAILURE because an ASSERT macro cannot be used in a function that
        // returns a value.
        TChildProcess P = Folder.Start(std::move(Args));
        if (!Folder.WaitUntilServing(P)) {
            ADD_FAILURE() << "the program does not serve; its output:\n" << Folder.Output();
        }
        return P;
    }

    // Ends the program with a signal and expects a clean end.
    void EndWith(TChildProcess& P, int Signal) {
        // An ASSERT here returns only from EndWith, not from the calling test.
        ASSERT_TRUE(P.Signal(Signal));
        // Wait yields an empty optional when the program is still running after EndWait; 0 is the
        // exit status a clean end must give.
        const auto Status = P.Wait(EndWait);
        ASSERT_TRUE(Status.has_value()) << "still running after the signal";
        EXPECT_EQ(*Status, 0) << Folder.Output();
    }

    // Joins every file in Logs in the order FilesIn gives them, so a record is found whichever
    // file holds it.
    [[nodiscard]] std::string LogText() const {
        std::string All;
        for (const auto& F : Folder.FilesIn(Folder.Logs)) {
            All += ReadFile(F);
        }
        return All;
    }
};

// --- Requests over both protocols -----------------------------------------------------------

struct TRequestCase {
    const char* Scheme;
    const char* Method;
    const char* Origin;
    const char* Body;
    // The expected HTTP status; a reply with Status 0 never matches any case here.
    int Status;
    const char* BodyHas; // a piece the reply body must hold
};

TEST_F(HostProgram, AnswersTheStatusPageCommandsAndRefusalsOverBothProtocols) {
    Folder.WriteSettings(TrustedDomains);
    TChildProcess P = StartServing();

    // The status page answers a GET from any origin, even an untrusted one. OPTIONS and POST get
    // 200 only from a listed origin. A POST without an Origin is refused like an untrusted one.
    const TRequestCase Cases[] = {
        {"http", "GET", "", "", 200, "<b>KRX Plugin Host</b><br/><pre>"},
        {"https", "GET", UntrustedOrigin, "", 200, "Режим: HTTP/HTTPS"},
        {"http", "OPTIONS", TrustedOrigin, "", 200, ""},
        {"https", "OPTIONS", "https://secure.example:8443", "", 200, ""},
        {"http", "POST", TrustedOrigin, R"({"cmd":"version"})", 200, R"("version":")"},
        {"https", "POST", TrustedOrigin, R"({"cmd":"echo","data":"Привет"})", 200,
         R"("data":"Привет")"},
        {"https", "POST", "https://secure.example:8443",
         R"({"cmd":"digest","alg":"sha256","data":"SGVsbG8="})", 200,
         "185f8db32271fe25f561a6fc938b2e264306ec304eda518007d1764826381969"},
        {"http", "POST", UntrustedOrigin, R"({"cmd":"version"})", 403, ""},
        {"https", "POST", UntrustedOrigin, R"({"cmd":"version"})", 403, ""},
        {"https", "OPTIONS", UntrustedOrigin, "", 403, ""},
        {"http", "POST", "", R"({"cmd":"version"})", 403, ""},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::string(C.Scheme) + " " + C.Method + " from " + C.Origin);
        // Each scheme goes to its own reserved port: https to HttpsPort, http to HttpPort.
        const int Port = std::string(C.Scheme) == "https" ? Folder.HttpsPort : Folder.HttpPort;
        const THttpReply R = Request(C.Scheme, Port, C.Method, C.Origin, C.Body);
        // ASSERT stops at the first wrong status, so later cases add no noise; Error and Body
        // explain the failure.
        ASSERT_EQ(R.Status, C.Status) << R.Error << R.Body;
        // find of an empty BodyHas returns 0, so cases with "" pass this check for any body.
        EXPECT_NE(R.Body.find(C.BodyHas), std::string::npos) << R.Body;
        // A successful OPTIONS or POST must echo the request's origin exactly. A missing header
        // gives an empty optional, which never equals the origin.
        if (C.Status == 200 && std::string(C.Method) != "GET") {
            EXPECT_EQ(R.Header("Access-Control-Allow-Origin"), C.Origin);
        }
        // A refused request must not reach the plug-in, so no "ok" key may appear in its body.
        if (C.Status == 403) {
            EXPECT_EQ(R.Body.find("\"ok\""), std::string::npos) << "a refused page got a reply";
        }
    }

    // A second GET without an Origin checks the status page's headers and contents.
    const THttpReply Status = Request("http", Folder.HttpPort, "GET");
    EXPECT_EQ(Status.Header("Content-Type"), "text/html; charset=utf-8");
    // The port line shows both ports in order, for example HttpPort 40001 and HttpsPort 40002 give
    // "… 40001 / 40002".
    const std::string Ports =
        "Порты: " + std::to_string(Folder.HttpPort) + " / " + std::to_string(Folder.HttpsPort);
    EXPECT_NE(Status.Body.find(Ports), std::string::npos) << Status.Body;
    // The library line must name the plug-in copied into Bin, not one elsewhere.
    EXPECT_NE(Status.Body.find("Библиотека: " + (Folder.Bin / "libnpKRXPlugin.so").string()),
              std::string::npos)
        << Status.Body;
    // WriteSettings got no log file here, so the page must carry the line for a run without a log;
    // the configured-log test checks its counterpart.
    EXPECT_NE(Status.Body.find("Журнал не ведется!"), std::string::npos) << Status.Body;
    EndWith(P, krx::platform::TerminateSignal());
}

// The certificate the HTTPS port shows is the built-in one for the plug-in host name: a client
// that does not trust the built-in authority, or that asked for another name, refuses it.
TEST_F(HostProgram, HttpsCertificateHoldsOnlyForTheHostNameUnderTheBuiltInAuthority) {
    Folder.WriteSettings(TrustedDomains);
    TChildProcess P = StartServing();
    struct TCase {
        const char* Name;
        bool TrustCA;
        // Compared with curl's exit status, so a wrong name and a missing CA must both end with
        // 60.
        int CurlStatus; // 0 accepted, 60 certificate refused
    };
    // Only the host name together with the built-in CA is accepted; a wrong name and a missing CA
    // are each enough to refuse.
    const TCase Cases[] = {
        {"krxplugin.localhost", true, 0},
        {"other.example", true, 60},
        {"krxplugin.localhost", false, 60},
    };
    const std::string Port = std::to_string(Folder.HttpsPort);
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::string(C.Name) + (C.TrustCA ? " with the CA" : " without the CA"));
        krx::platform::TProcessOptions O;
        O.Program = KRX_E2E_CURL;
        O.Arguments = {"--silent",
                       "--noproxy",
                       "*",
                       "--max-time",
                       "20",
                       "--resolve",
                       std::string(C.Name) + ":" + Port + ":127.0.0.1"};
        if (C.TrustCA) {
            O.Arguments.insert(O.Arguments.end(), {"--cacert", KRX_E2E_CA_FILE});
        } // else the system's authorities only, which do not include the built-in one
        // The URL uses the case's name, so curl checks the certificate against that name.
        O.Arguments.push_back("https://" + std::string(C.Name) + ":" + Port + "/");
        const auto R = krx::platform::RunProcess(O, 30s);
        EXPECT_EQ(R.ExitStatus, C.CurlStatus) << R.Output;
    }
    EndWith(P, krx::platform::TerminateSignal());
}

TEST_F(HostProgram, TwoSlowCommandsRunAtTheSameTime) {
    Folder.WriteSettings(TrustedDomains);
    TChildProcess P = StartServing();
    constexpr int SleepMs = 1500;
    const std::string Command = R"({"cmd":"sleep","ms":)" + std::to_string(SleepMs) + "}";
    // Each thread writes only its own slot, and both are joined before the replies are read, so
    // the slots are never shared.
    THttpReply Replies[2];
    const auto Start = std::chrono::steady_clock::now();
    // One command goes over HTTP and one over HTTPS, so the overlap holds across the two
    // listeners.
    std::thread A(
        [&] { Replies[0] = Request("http", Folder.HttpPort, "POST", TrustedOrigin, Command); });
    std::thread B(
        [&] { Replies[1] = Request("https", Folder.HttpsPort, "POST", TrustedOrigin, Command); });
    A.join();
    B.join();
    const auto Took = std::chrono::steady_clock::now() - Start;
    for (const auto& R : Replies) {
        EXPECT_EQ(R.Status, 200) << R.Error;
        EXPECT_NE(R.Body.find(R"("ok":true)"), std::string::npos) << R.Body;
    }
    // One after the other would take at least twice the sleep.
    EXPECT_LT(Took, std::chrono::milliseconds(2 * SleepMs));
    // Each command sleeps SleepMs, so the pair must take at least 1500 ms and less than 3000 ms.
    EXPECT_GE(Took, std::chrono::milliseconds(SleepMs));
    EndWith(P, krx::platform::TerminateSignal());
}

// --- Port publication and the log -----------------------------------------------------------

std::string StoredPort(const fs::path& Database) {
    // Returns an empty string when the database cannot be opened, the query fails, or no row holds
    // the key. Close is called even after a failed open, because sqlite3_open_v2 may still return
    // a handle.
    sqlite3* Db = nullptr;
    std::string Value;
    if (sqlite3_open_v2(Database.c_str(), &Db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* Stmt = nullptr;
        if (sqlite3_prepare_v2(Db, "select value from ItemTable where key='KRXPluginHost_Port'", -1,
                               &Stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(Stmt) == SQLITE_ROW) {
            // The value is read as a blob, so its bytes, zero bytes included, come back without
            // text conversion.
            const auto* Bytes = static_cast<const char*>(sqlite3_column_blob(Stmt, 0));
            Value.assign(Bytes, static_cast<std::size_t>(sqlite3_column_bytes(Stmt, 0)));
        }
        sqlite3_finalize(Stmt);
    }
    sqlite3_close(Db);
    return Value;
}

// Widens ASCII to UTF-16LE by putting a zero byte after each byte, e.g. "44" becomes '4', 0, '4',
// 0. This holds only for ASCII input.
std::string Utf16(const std::string& Ascii) {
    std::string Out;
    for (const char C : Ascii) {
        Out += C;
        Out += '\0';
    }
    return Out;
}

TEST_F(HostProgram, PublishesTheHttpsPortForEveryConfiguredDomainWhenTheBrowserFolderExists) {
    Folder.WriteSettings(TrustedDomains);
    // Creating the browser's Local Storage folder before the start is what makes the program
    // publish; the next test leaves it out.
    fs::create_directories(Folder.LocalStorage());
    TChildProcess P = StartServing();
    // Names read scheme, host and port joined by underscores, with 0 where no port was given. The
    // comparison is exact and in this order, which is by name.
    const std::vector<std::string> Expected = {
        "http_trusted.example_0.localstorage",
        "https_secure.example_8443.localstorage",
        "https_trusted.example_0.localstorage",
    };
    std::vector<std::string> Found;
    for (const auto& F : Folder.FilesIn(Folder.LocalStorage())) {
        Found.push_back(F.filename().string());
    }
    EXPECT_EQ(Found, Expected);
    for (const auto& Name : Expected) {
        // Every file must hold the HTTPS port, never the HTTP one, as UTF-16 text.
        EXPECT_EQ(StoredPort(Folder.LocalStorage() / Name), Utf16(std::to_string(Folder.HttpsPort)))
            << Name;
    }
    EndWith(P, krx::platform::TerminateSignal());
}

TEST_F(HostProgram, WithoutTheBrowserFolderNothingIsCreatedAndTheServersStillRun) {
    Folder.WriteSettings(TrustedDomains);
    TChildProcess P = StartServing();
    // Without the browser folder the program must not create any part of that path.
    EXPECT_FALSE(fs::exists(Folder.Home / ".config" / "google-chrome"));
    EndWith(P, krx::platform::TerminateSignal());
}

// Walks the whole log file: the byte-order mark, the version block, then records whose heads
// are well formed and whose bodies have the length their heads announce.
void ExpectWellFormedLog(const std::string& Log, const std::string& ProgramPath,
                         std::vector<std::string>& Values) {
    // rfind with position 0 only tests the prefix. An ASSERT here returns from this helper alone,
    // so the caller goes on with the Values gathered so far.
    ASSERT_EQ(Log.rfind("\xEF\xBB\xBF", 0), 0u) << "no byte-order mark";
    // A bracketed stamp: four-digit year, two-digit month and day, a time, then milliseconds after
    // a colon.
    const std::string Stamp = R"(\[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d:\d{3}\])";
    const std::regex VersionHead("^" + Stamp + R"(VersionInfo\\(\d+)\r\n)");
    // Groups: 1 is the optional trace, 2 is the record kind, 3 is the optional object, and 4 is
    // the optional body length in decimal before the CRLF.
    const std::regex RecordHead(
        "^" + Stamp +
        R"re((\[TraceID: \w+\(0x[0-9A-F]{4,}\)\])?\[ThreadID: 0x[0-9A-F]{4,}\])re"
        R"re(\[DataID: (Message|Error)\]\[ObjectInfo: (Object="\w+\(0x[0-9A-F]{4,}\)")?\])re"
        R"re((\d*)\r\n)re");
    // Skips the three-byte byte-order mark checked above.
    std::size_t Pos = 3;
    std::smatch M;
    std::string Rest = Log.substr(Pos);
    ASSERT_TRUE(std::regex_search(Rest, M, VersionHead)) << Rest.substr(0, 200);
    // The version head announces the byte count of the block that follows its CRLF.
    const std::size_t BlockSize = std::stoul(M[1]);
    const std::string Block = Rest.substr(M.length(0), BlockSize);
    EXPECT_EQ(Block.rfind("KRXPluginTracer:\r\n", 0), 0u) << Block;
    EXPECT_NE(Block.find("  Full name:    " + ProgramPath + "\r\n"), std::string::npos) << Block;
    EXPECT_NE(Block.find(std::string("  Version:      ") + KRX_VERSION_TEXT + "\r\n"),
              std::string::npos)
        << Block;
    EXPECT_NE(Block.find("  OS Version:   "), std::string::npos) << Block;
    // No separator is skipped after the block: the first record head must start right after
    // BlockSize bytes.
    Pos += M.length(0) + BlockSize;
    int Records = 0;
    while (Pos < Log.size()) {
        // A 4096-byte window bounds the regex work for each record; a head must fit inside it.
        Rest = Log.substr(Pos, 4096);
        // match_continuous anchors the head at the window's first byte, so stray bytes between
        // records fail the walk.
        ASSERT_TRUE(std::regex_search(Rest, M, RecordHead, std::regex_constants::match_continuous))
            << "record " << Records << " is malformed: " << Rest.substr(0, 300);
        Pos += M.length(0);
        // An empty length group marks a record with no body.
        const std::string Length = M[4];
        if (!Length.empty()) {
            const std::size_t N = std::stoul(Length);
            const std::string Body = Log.substr(Pos, N);
            // A shorter substring means the log ends inside the body.
            ASSERT_EQ(Body.size(), N);
            ASSERT_EQ(Log.substr(Pos + N, 2), "\r\n") << "record " << Records;
            if (Body.rfind("Value: ", 0) == 0) {
                // Keeps the first line after "Value: " (7 bytes). For example, "Value: Command
                // processed.\r\n…" gives "Command processed."; without a CRLF the rest of the body
                // is taken.
                Values.push_back(Body.substr(7, Body.find("\r\n") - 7));
            }
            Pos += N + 2;
        }
        ++Records;
    }
    // The run below writes at least its eleven milestones, each in a record of its own.
    EXPECT_GT(Records, 10);
}

TEST_F(HostProgram, ConfiguredLogHoldsTheVersionBlockAndTheStartAndEndInOrder) {
    // With a log file in the settings, LogText and the walk below have a file to read.
    Folder.WriteSettings(TrustedDomains, (Folder.Logs / "host.log").string());
    TChildProcess P = StartServing();
    // One command, so the "Processing command..." and "Command processed." milestones are written.
    ASSERT_EQ(
        Request("http", Folder.HttpPort, "POST", TrustedOrigin, R"({"cmd":"version"})").Status,
        200);
    const THttpReply Status = Request("http", Folder.HttpPort, "GET");
    EXPECT_NE(Status.Body.find("Файл журнала: " + (Folder.Logs / "host.log").string()),
              std::string::npos)
        << Status.Body;
    // Ends with the interrupt signal, so a clean end and a complete log are checked for that
    // signal too.
    EndWith(P, krx::platform::InterruptSignal());

    const auto Files = Folder.FilesIn(Folder.Logs);
    // The whole run must go into one log file.
    ASSERT_EQ(Files.size(), 1u);
    std::vector<std::string> Values;
    ExpectWellFormedLog(ReadFile(Files.front()), Folder.Program().string(), Values);

    // The milestones of a run, in this order (other records come between them).
    const std::vector<std::string> Milestones = {
        "Starting HTTP/HTTPS server...",
        "Current settings",
        "Starting HTTPS server...",
        "Starting HTTP server...",
        "HTTP/HTTPS server started!",
        "Processing command...",
        "Command processed.",
        "Stopping HTTP/HTTPS server...",
        "Stopping HTTPS server...",
        "Stopping HTTP server...",
        "HTTP/HTTPS server stopped!",
    };
    // Each search starts where the previous milestone was found, so a milestone that appears only
    // before its predecessor is reported as missing.
    auto At = Values.begin();
    for (const auto& Milestone : Milestones) {
        At = std::find(At, Values.end(), Milestone);
        ASSERT_NE(At, Values.end()) << "missing or out of order: " << Milestone;
    }
}

// --- Single instance and the end of the program ---------------------------------------------

TEST_F(HostProgram, LaterStartWithExitEndsTheRunningInstance) {
    // Both shapes of the exit start are tried, each against a freshly started instance.
    for (const std::vector<std::string>& Args :
         {std::vector<std::string>{"exit"}, std::vector<std::string>{"--headless", "exit"}}) {
        SCOPED_TRACE(Args.back() + (Args.size() > 1 ? " with --headless" : ""));
        Folder.WriteSettings(TrustedDomains, (Folder.Logs / "host.log").string());
        TChildProcess First = StartServing();
        // The later start must end by itself with 0 and make the running instance end too.
        const auto Later = Folder.RunToEnd(Args, 30s);
        EXPECT_EQ(Later.ExitStatus, 0);
        const auto Status = First.Wait(EndWait);
        ASSERT_TRUE(Status.has_value()) << "the running instance did not end";
        EXPECT_EQ(*Status, 0);
        // Both runs use the same configured log, which must hold the notice.
        EXPECT_NE(LogText().find("Another instance is running! Exiting..."), std::string::npos);
        // The reservation sockets stay bound but never listen, so a refused connection means the
        // program closed its listeners.
        EXPECT_FALSE(PortAccepts(Folder.HttpPort));
        EXPECT_FALSE(PortAccepts(Folder.HttpsPort));
    }
}

TEST_F(HostProgram, LaterStartWithOtherArgumentsLeavesTheRunningInstanceServing) {
    Folder.WriteSettings(TrustedDomains);
    TChildProcess First = StartServing();
    // No arguments, a capitalised "Exit", and "exit" after another word: none of these may end the
    // running instance.
    for (const std::vector<std::string>& Args :
         {std::vector<std::string>{}, std::vector<std::string>{"Exit"},
          std::vector<std::string>{"show", "exit"}}) {
        const auto Later = Folder.RunToEnd(Args, 30s);
        EXPECT_EQ(Later.ExitStatus, 0);
        // An empty result after 200 ms means the first instance is still running.
        EXPECT_FALSE(First.Wait(200ms).has_value()) << "ended on a start without \"exit\"";
    }
    // After all three later starts the first instance still answers.
    EXPECT_EQ(Request("http", Folder.HttpPort, "GET").Status, 200);
    EndWith(First, krx::platform::TerminateSignal());
}

TEST_F(HostProgram, SignalsEndTheProgramLeavingNoTemporaryFilesOrPorts) {
    for (const int Signal : {krx::platform::TerminateSignal(), krx::platform::InterruptSignal()}) {
        SCOPED_TRACE(Signal);
        Folder.WriteSettings(TrustedDomains);
        TChildProcess P = StartServing();
        // The HTTPS listener wrote its TLS material.
        EXPECT_FALSE(Folder.FilesIn(Folder.Tmp).empty());
        EndWith(P, Signal);
        EXPECT_TRUE(Folder.FilesIn(Folder.Tmp).empty());
        EXPECT_FALSE(PortAccepts(Folder.HttpPort));
        EXPECT_FALSE(PortAccepts(Folder.HttpsPort));
        for (const auto& F : Folder.FilesIn(Folder.Run)) {
            EXPECT_NE(F.extension(), ".sock") << "the instance socket stayed";
        }
    }
}

// A killed instance leaves its socket behind; the next start must run, not hand over to it.
TEST_F(HostProgram, KilledInstanceDoesNotBlockTheNextStart) {
    Folder.WriteSettings(TrustedDomains);
    TChildProcess First = StartServing();
    // Kill leaves the instance socket behind; the Wait result is ignored, since only the process's
    // end matters here.
    ASSERT_TRUE(First.Kill());
    First.Wait(EndWait);
    // StartServing fails the test if the new start hands over to the dead instance instead of
    // serving.
    TChildProcess Next = StartServing();
    EXPECT_EQ(Request("http", Folder.HttpPort, "GET").Status, 200);
    EndWith(Next, krx::platform::TerminateSignal());
}

TEST_F(HostProgram, HelpVersionAndAnExitWithNothingToEndEndWithoutServing) {
    Folder.WriteSettings(TrustedDomains);
    const auto Help = Folder.RunToEnd({"--help"}, 30s);
    EXPECT_EQ(Help.ExitStatus, 0);
    EXPECT_NE(Help.Output.find("Usage: KRXPluginHost"), std::string::npos) << Help.Output;
    const auto Version = Folder.RunToEnd({"--version"}, 30s);
    EXPECT_EQ(Version.ExitStatus, 0);
    // The version output is exact: name, space, version and a single newline.
    EXPECT_EQ(Version.Output, std::string("KRXPluginHost ") + KRX_VERSION_TEXT + "\n");
    EXPECT_FALSE(PortAccepts(Folder.HttpPort));
    // An empty Run means the help run never created the instance socket.
    EXPECT_TRUE(Folder.FilesIn(Folder.Run).empty()) << "--help took the instance";

    // With no instance running, an exit start must print nothing and open no port.
    for (const std::vector<std::string>& Args :
         {std::vector<std::string>{"exit"}, std::vector<std::string>{"--headless", "exit"}}) {
        const auto Exit = Folder.RunToEnd(Args, 30s);
        EXPECT_EQ(Exit.ExitStatus, 0);
        EXPECT_EQ(Exit.Output, "") << "it started a host";
        EXPECT_FALSE(PortAccepts(Folder.HttpPort));
        EXPECT_FALSE(PortAccepts(Folder.HttpsPort));
    }
}

} // namespace
