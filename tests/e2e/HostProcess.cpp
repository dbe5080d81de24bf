/*
 * Sets up and drives the end-to-end host program. THostFolder builds a temporary tree with copies
 * of the program and plug-in and two reserved ports, writes the settings file, and starts the
 * program with an environment pointing into the tree. Request sends one HTTP or HTTPS request
 * through the curl program and splits its reply into status, headers and body. PortAccepts and
 * WaitUntilServing tell when the started program is listening; the whole tree, output file
 * included, is removed when THostFolder is destroyed.
 */
#include "tests/e2e/HostProcess.h"

#include "platform/Socket.h"
#include "tests/support/TestPorts.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace krx::platform;

namespace {

// Binary mode keeps "\r\n" line ends as written.
std::string ReadFile(const fs::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
}

// Reserves a port for the program to listen on (see ReservePort).
int ReservedPort(TListenSocket& Reservation) {
    const int Port = ReservePort(Reservation);
    if (Port == 0) {
        // Throws rather than returning 0, so a THostFolder never holds an unset port.
        throw std::runtime_error("no free port: " + Reservation.LastErrorText());
    }
    return Port;
}

char Lower(char C) {
    // ASCII letters only; every other byte compares unchanged.
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C + 32) : C;
}

} // namespace

THostFolder::THostFolder() {
    std::random_device Rd;
    // Short: the instance socket's path must fit a local socket address.
    Root = fs::temp_directory_path() / ("krxe2e-" + std::to_string(Rd() % 1000000000));
    Bin = Root / "bin";
    Home = Root / "home";
    Run = Root / "run";
    Tmp = Root / "tmp";
    Logs = Root / "logs";
    for (const auto& F : {Bin, Home, Run, Tmp, Logs}) {
        fs::create_directories(F);
    }
    // Run becomes the child's XDG_RUNTIME_DIR (see Options) and is left open only to its owner.
    fs::permissions(Run, fs::perms::owner_all, fs::perm_options::replace);
    fs::copy_file(KRX_E2E_PROGRAM, Program());
    // The plug-in is copied next to the program, under its own file name.
    fs::copy_file(KRX_E2E_PLUGIN, Bin / fs::path(KRX_E2E_PLUGIN).filename());
    HttpPort = ReservedPort(HttpReservation);
    HttpsPort = ReservedPort(HttpsReservation);
}

THostFolder::~THostFolder() {
    std::error_code Ignored;
    // The error_code form lets the destructor finish even when removal fails.
    fs::remove_all(Root, Ignored);
}

void THostFolder::WriteSettings(const std::string& Domains, const std::string& LogFile) {
    std::ofstream Out(SettingsFile(), std::ios::binary | std::ios::trunc);
    // Truncates any earlier settings; the Log section is written only for a non-empty LogFile.
    Out << "[Server]\nDomains=" << Domains << "\nProxyMonitor=0\n\n[Server_HTTP]\nPort=" << HttpPort
        << "\n\n[Server_HTTPS]\nPort=" << HttpsPort << "\n";
    if (!LogFile.empty()) {
        Out << "\n[Log]\nFileName=" << LogFile << "\n";
    }
}

TProcessOptions THostFolder::Options(std::vector<std::string> Arguments) const {
    TProcessOptions O;
    O.Program = Program().string();
    O.Arguments = std::move(Arguments);
    O.WorkingFolder = Root.string();
    O.OutputFile = (Root / "out.txt").string();
    // HOME, XDG_RUNTIME_DIR and TMPDIR point into the tree; the other configuration, data and temp
    // variables are listed with no value (std::nullopt).
    O.Environment = {{"HOME", Home.string()},
                     {"XDG_RUNTIME_DIR", Run.string()},
                     {"TMPDIR", Tmp.string()},
                     {"XDG_CONFIG_HOME", std::nullopt},
                     {"XDG_DATA_HOME", std::nullopt},
                     {"APPDATA", std::nullopt},
                     {"LOCALAPPDATA", std::nullopt},
                     {"TEMP", std::nullopt},
                     {"TMP", std::nullopt}};
    return O;
}

TChildProcess THostFolder::Start(std::vector<std::string> Arguments) const {
    TChildProcess P;
    // Throws with the process's error text when the start fails.
    if (!P.Start(Options(std::move(Arguments)))) {
        throw std::runtime_error("cannot start the program: " + P.ErrorText());
    }
    return P;
}

TProcessResult THostFolder::RunToEnd(std::vector<std::string> Arguments,
                                     std::chrono::milliseconds Timeout) const {
    return RunProcess(Options(std::move(Arguments)), Timeout);
}

bool THostFolder::WaitUntilServing(TChildProcess& Process,
                                   std::chrono::milliseconds Timeout) const {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    // Polls every 20 ms; the deadline is checked only between attempts, so a slow Request may
    // carry the wait past Timeout.
    while (std::chrono::steady_clock::now() < Deadline) {
        // A program that has already exited will never serve, so false comes at once.
        if (Process.Wait(0ms)) {
            return false;
        }
        // Serving means both ports accept and a GET over HTTP answers 200.
        if (PortAccepts(HttpPort) && PortAccepts(HttpsPort) &&
            Request("http", HttpPort, "GET").Status == 200) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string THostFolder::Output() const {
    return ReadFile(Root / "out.txt");
}

std::vector<fs::path> THostFolder::FilesIn(const fs::path& Folder) const {
    std::vector<fs::path> Files;
    std::error_code Ec;
    // The error_code form turns a missing folder into an empty list; sorting gives a fixed order
    // to compare.
    for (const auto& E : fs::directory_iterator(Folder, Ec)) {
        Files.push_back(E.path());
    }
    std::sort(Files.begin(), Files.end());
    return Files;
}

std::optional<std::string> THttpReply::Header(const std::string& Name) const {
    for (const auto& H : Headers) {
        const auto Colon = H.find(':');
        // The colon must sit right after a name of equal length, so "Content-Type" does not match
        // a "Content-Type-X:" header.
        if (Colon == std::string::npos || Colon != Name.size()) {
            continue;
        }
        bool Same = true;
        for (std::size_t I = 0; I < Colon; ++I) {
            Same = Same && Lower(H[I]) == Lower(Name[I]);
        }
        if (Same) {
            auto Value = H.substr(Colon + 1);
            // Leading spaces are dropped and trailing ones kept; the first matching header wins.
            while (!Value.empty() && Value.front() == ' ') {
                Value.erase(0, 1);
            }
            return Value;
        }
    }
    return std::nullopt;
}

THttpReply Request(const std::string& Scheme, int Port, const std::string& Method,
                   const std::string& Origin, const std::string& Body,
                   std::chrono::milliseconds Timeout) {
    const std::string Host = Scheme == "https" ? "krxplugin.localhost" : "127.0.0.1";
    TProcessOptions O;
    O.Program = KRX_E2E_CURL;
    O.Arguments = {"--silent",
                   "--show-error",
                   "--include",
                   "--noproxy",
                   "*",
                   "--max-time",
                   std::to_string(Timeout.count() / 1000 + 1),
                   "-X",
                   Method};
    if (Scheme == "https") {
        O.Arguments.insert(O.Arguments.end(), {"--cacert", KRX_E2E_CA_FILE, "--resolve",
                                               Host + ":" + std::to_string(Port) + ":127.0.0.1"});
    }
    if (!Origin.empty()) {
        O.Arguments.insert(O.Arguments.end(), {"-H", "Origin: " + Origin});
    }
    if (!Body.empty()) {
        O.Arguments.insert(O.Arguments.end(),
                           {"-H", "Content-Type: text/plain", "--data-binary", "@-"});
        O.Input = Body;
    }
    O.Arguments.push_back(Scheme + "://" + Host + ":" + std::to_string(Port) + "/");
    // The process limit is 5 seconds beyond curl's own, so curl normally ends first and reports
    // its error.
    const auto R = RunProcess(O, Timeout + 5s);
    THttpReply Reply;
    // Any failure leaves Status and Body as THttpReply sets them and puts curl's status and output
    // in Error.
    if (!R.Started || R.TimedOut || R.ExitStatus != 0) {
        Reply.Error = "curl status " + std::to_string(R.ExitStatus) + ": " + R.Output;
        return Reply;
    }
    // --include puts the header block before the body; the first blank line ends it.
    const auto End = R.Output.find("\r\n\r\n");
    if (End == std::string::npos) {
        Reply.Error = "no header block: " + R.Output;
        return Reply;
    }
    std::istringstream Head(R.Output.substr(0, End));
    std::string Line;
    std::getline(Head, Line);
    const auto Space = Line.find(' ');
    // The number after the first space is the status: "HTTP/1.1 200 OK" gives 200, and a line
    // without a space gives 0.
    Reply.Status = Space == std::string::npos ? 0 : std::atoi(Line.c_str() + Space + 1);
    // getline splits on "\n", so each header's trailing "\r" is removed here.
    while (std::getline(Head, Line)) {
        if (!Line.empty() && Line.back() == '\r') {
            Line.pop_back();
        }
        Reply.Headers.push_back(Line);
    }
    Reply.Body = R.Output.substr(End + 4);
    return Reply;
}

bool PortAccepts(int Port) {
    int Error = 0;
    return ConnectTcp("127.0.0.1", Port, Error).Valid();
}
