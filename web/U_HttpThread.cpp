/*
 * Serves one HTTP/1.0 request per connection thread. ThttpThread reads the request line, the
 * headers and the body through its TConnectionSocket, passes them to ProcessRequest, and sends one
 * reply with its own header lines added. Start gives the new thread a shared reference to the
 * object. The body enters the process-wide TServerThreadList, and when it leaves, it either
 * detaches so the last reference frees the object, or, if CleanupServerThreads took it over,
 * leaves the stop, the join and the release to the clean-up. FThreadLock orders the start, the
 * body's end and WaitFor around the std::thread member.
 */
#include "web/U_HttpThread.h"

#include "logging/U_LogFile.h"
#include "platform/Platform.h"
#include "support/U_MainThread.h"
#include "support/ZRDateTime.h"
#include "support/ZRSysInfo.h"
#include "web/U_RequestDispatch.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>

using krx::platform::TSocket;
using krx::platform::TTcpTransport;
using krx::platform::TTransport;

namespace {

// Log category of every record this file writes for a connection.
constexpr std::string_view CategoryServer = "Server";

// Raised in the constructor and lowered in the destructor, so it counts objects, whether or not
// they ever got a thread.
std::atomic<int> LiveConnections{0};

// Treats every byte up to and including space as blank, so tab, CR, LF and NUL are trimmed as
// well.
bool IsBlankOrControl(char C) noexcept {
    return static_cast<unsigned char>(C) <= ' ';
}

// ASCII only: 'A' (65) becomes 'a' (97), and bytes outside A to Z are unchanged.
char LowerAscii(char C) noexcept {
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C + 32) : C;
}

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) noexcept {
    return Text.size() >= Prefix.size() &&
           std::equal(Prefix.begin(), Prefix.end(), Text.begin(),
                      [](char A, char B) { return LowerAscii(A) == LowerAscii(B); });
}

// Trims only the space character. Example: "  GET " gives "GET", and a string of spaces only gives
// an empty view.
std::string_view TrimSpaces(std::string_view Text) noexcept {
    const auto first = Text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    return Text.substr(first, Text.find_last_not_of(' ') - first + 1);
}

std::string_view TrimBlanksAndControls(std::string_view Text) noexcept {
    while (!Text.empty() && IsBlankOrControl(Text.front())) {
        Text.remove_prefix(1);
    }
    while (!Text.empty() && IsBlankOrControl(Text.back())) {
        Text.remove_suffix(1);
    }
    return Text;
}

// A decimal 32-bit signed integer with an optional sign; -1 for anything else.
std::int64_t DeclaredLength(std::string_view Text) noexcept {
    bool negative = false;
    if (!Text.empty() && (Text.front() == '+' || Text.front() == '-')) {
        negative = Text.front() == '-';
        Text.remove_prefix(1);
    }
    if (Text.empty() ||
        !std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; })) {
        return -1;
    }
    std::int64_t value = 0;
    // The digits were already checked, so from_chars fails here only when the value overflows 64
    // bits, and that also gives -1.
    const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
    if (error != std::errc() || end != Text.data() + Text.size()) {
        return -1;
    }
    value = negative ? -value : value;
    // Example: "+42" gives 42, "-5" gives -5, "3000000000" exceeds the 32-bit maximum and gives
    // -1, and "4 2" fails the digit check.
    if (value > std::numeric_limits<std::int32_t>::max() ||
        value < std::numeric_limits<std::int32_t>::min()) {
        return -1;
    }
    return value;
}

// A reply header line carries no line break of its own, whatever a handler put into it.
void AppendHeaderLine(std::string& Reply, std::string_view HeaderLine) {
    // Dropping CR and LF, instead of rejecting the line, keeps a handler's value from starting a
    // header or body of its own.
    for (const char c : HeaderLine) {
        if (c != '\r' && c != '\n') {
            Reply += c;
        }
    }
    Reply += "\r\n";
}

} // namespace

// Skips a matching line whose value is blank, so a later line with the same name and a value can
// still be found.
std::string GetHeaderValue(std::string_view Name, const THeaderList& Headers) {
    for (const std::string& line : Headers) {
        const std::string_view text(line);
        if (!StartsWithNoCase(text, Name) || text.substr(Name.size(), 2) != ": ") {
            continue;
        }
        // Text begins with Name followed by ": ", so the first ": " is the one right after the
        // name.
        const std::string_view value = TrimBlanksAndControls(text.substr(text.find(": ") + 2));
        if (!value.empty()) {
            return std::string(value);
        }
    }
    return {};
}

// Example: "GET  /x HTTP/1.0" gives "GET" and leaves "/x HTTP/1.0". A line with a leading space
// splits at that space and gives an empty token.
std::string NextToken(std::string& Line) {
    const auto space = Line.find(' ');
    std::string token;
    std::string rest;
    if (space == std::string::npos) {
        token = std::string(TrimSpaces(Line));
    } else {
        token = std::string(TrimSpaces(std::string_view(Line).substr(0, space)));
        rest = std::string(TrimSpaces(std::string_view(Line).substr(space + 1)));
    }
    Line = std::move(rest);
    return token;
}

std::string FormatRfc822Date(int Year, int Month, int Day, int Hour, int Minute, int Second,
                             int UtcOffsetMinutes) {
    static constexpr const char* DayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    using namespace std::chrono;
    // Month and day are given as unsigned for the chrono types; the weekday follows from the
    // calendar date, with 0 meaning Sunday.
    const year_month_day date{year{Year}, month{static_cast<unsigned>(Month)},
                              day{static_cast<unsigned>(Day)}};
    const unsigned weekDay = weekday{sys_days{date}}.c_encoding();
    const int offset = UtcOffsetMinutes < 0 ? -UtcOffsetMinutes : UtcOffsetMinutes;
    char text[64];
    // (Month + 11) % 12 maps 1 to Jan (index 0) and 12 to Dec (index 11). An offset of -210
    // minutes prints as "-0330".
    std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d %c%02d%02d",
                  DayNames[weekDay % 7], Day, MonthNames[(Month + 11) % 12], Year, Hour, Minute,
                  Second, UtcOffsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
    return text;
}

std::string Rfc822Now() {
    // The offset is taken for the current instant from the system clock, so it follows a
    // daylight-saving change.
    const auto p = DecodeDateTime(Now());
    const auto unixNow = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const auto offset = krx::platform::LocalUtcOffsetSeconds(unixNow) / 60;
    return FormatRfc822Date(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second,
                            static_cast<int>(offset));
}

// Built once on first call, and the initialisation of a function-local static is thread-safe.
// Example: ".../srv.exe" gives "srv"; a name whose only dot is its first character is kept whole.
const std::string& ServerSignature() {
    static const std::string signature = [] {
        const std::string path = krx::platform::ExecutablePath();
        std::string name = path.substr(path.find_last_of("/\\") + 1);
        const auto dot = name.find_last_of('.');
        if (dot != std::string::npos && dot > 0) {
            name.erase(dot);
        }
        return name + "/" + GetFileVersion(path);
    }();
    return signature;
}

// ---- ThttpThread ---------------------------------------------------------------------------

ThttpThread::ThttpThread(TSocket Socket, const TDaemonSettings* DaemonSettings,
                         std::chrono::milliseconds Timeout)
    : ThttpThread(std::make_unique<TTcpTransport>(std::move(Socket)), DaemonSettings, Timeout) {}

// FHandle is taken from the plain transport here, before any TLS layer can replace it, so
// Terminate always reaches the underlying descriptor.
ThttpThread::ThttpThread(std::unique_ptr<TTransport> Transport,
                         const TDaemonSettings* DaemonSettings, std::chrono::milliseconds Timeout)
    : Sock(std::move(Transport)), Settings(DaemonSettings), ReadTimeout(Timeout),
      FHandle(Sock.Transport().Handle()) {
    ++LiveConnections;
}

ThttpThread::~ThttpThread() {
    {
        std::lock_guard guard(FThreadLock);
        // When the last reference is released on the body's own thread, the destructor runs on
        // that thread, which cannot join itself, so it detaches.
        if (FThread.joinable() && FThread.get_id() == std::this_thread::get_id()) {
            FThread.detach();
        }
    }
    // Still joinable only when another thread releases the object while the body runs, so the
    // destructor stops it and joins.
    if (FThread.joinable()) {
        Terminate();
        WaitFor();
    }
    // Driven without a thread of its own (tests, fuzzing), the object may still be listed.
    ServerThreads().Remove(this);
    --LiveConnections;
}

int ThttpThread::LiveCount() noexcept {
    return LiveConnections.load();
}

// The lambda holds its own copy of the shared pointer, which keeps the object alive until
// ThreadBody returns.
void ThttpThread::Start(const std::shared_ptr<ThttpThread>& Thread) {
    // The lock keeps the body's end from detaching before FThread holds the new thread.
    std::lock_guard guard(Thread->FThreadLock);
    Thread->FThread = std::thread([self = Thread]() { self->ThreadBody(); });
}

// Exceptions are logged, not rethrown, so an exception from the exchange never reaches std::thread
// and terminates the process.
void ThttpThread::ThreadBody() noexcept {
    try {
        Execute();
    } catch (const std::exception& e) {
        WriteLogException(this, "ThttpThread.Execute", e, CategoryServer);
    } catch (...) {
        WriteLogException(this, "ThttpThread.Execute", std::runtime_error("unknown exception"),
                          CategoryServer);
    }
    // True means the thread was not taken over: detaching lets the object free itself without
    // anyone joining. A taken-over thread stays joinable for WaitFor.
    if (ServerThreads().Remove(this)) {
        std::lock_guard guard(FThreadLock);
        if (FThread.joinable()) {
            FThread.detach();
        }
    }
    // Set only after the list and FThread are done with, so WaitFor stops pumping only when
    // nothing in the body can still wait for it.
    FReturned = true;
    // The lambda's reference goes when this returns: a thread that frees itself ends here.
}

// Shutting the descriptor down makes a blocked receive return at once, and the flag stops further
// reads in ReadLine.
void ThttpThread::Terminate() noexcept {
    FTerminated = true;
    krx::platform::ShutdownSocket(FHandle);
}

void ThttpThread::WaitFor() {
    std::thread thread;
    {
        std::lock_guard guard(FThreadLock);
        // The thread is moved out under the lock and joined outside it, because the ending body
        // takes the same lock. On its own thread nothing is joined.
        if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) {
            thread = std::move(FThread);
        }
    }
    if (thread.joinable()) {
        WaitWhileServing([this] { return FReturned.load(); });
        thread.join();
    }
}

// An empty line also gives false, with LastError 0. ReadHeaders relies on this to find the blank
// line that ends the header block.
bool ThttpThread::ReadLine(std::string& Result) {
    if (Terminated()) {
        return false;
    }
    Result = Sock.RecvLine(ReadTimeout);
    return Sock.LastError() == 0 && !Result.empty();
}

bool ThttpThread::ReadRequestLine() {
    if (!ReadLine(Line)) {
        return false;
    }
    Method = NextToken(Line);
    // A line without a second word is rejected. "GET /x" gives an empty Protocol, which the later
    // steps treat as a request without headers.
    if (Method.empty() || Line.empty()) {
        return false;
    }
    URI = NextToken(Line);
    if (URI.empty()) {
        return false;
    }
    Protocol = NextToken(Line);
    WriteLog(this, "Variables:", 3, CategoryServer,
             "Method=" + Method + "\r\nURI=" + URI + "\r\nProtocol=" + Protocol);
    return true;
}

// An empty Protocol means no header block is read, and SendReply then sends the body alone. A
// protocol other than "HTTP/..." rejects the request.
bool ThttpThread::ReadHeaders() {
    Headers.clear();
    if (Protocol.empty()) {
        return true;
    }
    if (!Protocol.starts_with("HTTP/")) {
        return false;
    }
    std::string header;
    while (ReadLine(header)) {
        Headers.push_back(std::move(header));
    }
    // The loop ends both on the blank line and on a failure; only the socket's error tells them
    // apart.
    if (Sock.LastError() != 0) {
        return false;
    }
    WriteLog(this, "Headers:", 3, CategoryServer, JoinLines(Headers));
    return true;
}

bool ThttpThread::ReadBody() {
    InputData.clear();
    const std::int64_t length = DeclaredLength(GetHeaderValue("CONTENT-LENGTH", Headers));
    // Worked cases: a missing, invalid or negative length is -1, which returns true with no body.
    // On termination a length of 0 returns true and a positive one returns false.
    if (length < 0 || Terminated()) {
        return length <= 0;
    }
    // The buffer grows with the bytes that arrive, not with the length the client declared.
    Sock.RecvExact(InputData, static_cast<std::size_t>(length), ReadTimeout);
    if (Sock.LastError() != 0) {
        return false;
    }
    WriteLog(this, "Data:", 3, CategoryServer, InputData);
    return true;
}

bool ThttpThread::SendReply(int Status) {
    // Status line, header block and body leave in one send.
    std::string reply = "HTTP/1.0 " + std::to_string(Status) + "\r\n";
    // The blank line pushed last becomes the empty line that ends the header block. The added
    // lines go after whatever Headers holds when ProcessRequest returns.
    if (!Protocol.empty()) {
        Headers.push_back("Content-length: " + std::to_string(OutputData.size()));
        Headers.push_back("Connection: close");
        Headers.push_back("Date: " + Rfc822Now());
        Headers.push_back("Server: " + ServerSignature());
        Headers.emplace_back();
        for (const auto& h : Headers) {
            AppendHeaderLine(reply, h);
        }
    }
    reply += OutputData;
    if (!Sock.Send(reply)) {
        WriteLog(this, "Error while sending reply (" + std::to_string(Sock.LastError()) + ")", 0,
                 CategoryServer, Sock.LastErrorText());
        return false;
    }
    return true;
}

void ThttpThread::Execute() {
    // The list is closed once the module-end clean-up has run; the host a request would reach
    // may be gone by then, so a connection that gets this far that late (an HTTPS one that was
    // still in its handshake) is closed unserved.
    if (!ServerThreads().Add(this)) {
        return;
    }
    // Any failed step closes the connection with no reply at all.
    if (!ReadRequestLine() || !ReadHeaders() || !ReadBody()) {
        return;
    }
    // The status goes into the status line as a bare number, with no reason phrase.
    const int status = ProcessRequest(this, Method, URI, Headers, InputData, OutputData);
    SendReply(status);
    WriteLog(this, "Reply: SendReply done.", 3, CategoryServer);
}

// ---- ServerThreads -------------------------------------------------------------------------

void TServerThreadList::Open() {
    // Called at module start. Until then Add refuses every thread, so a connection accepted too
    // early is closed unserved.
    std::lock_guard guard(FLock);
    FOpen = true;
}

void TServerThreadList::Close() {
    std::lock_guard guard(FLock);
    FOpen = false;
    // Forgotten entries are not stopped; when such a thread ends, Remove finds FFreeOnTerminate
    // still true, and the thread frees itself.
    FThreads.clear();
}

bool TServerThreadList::Add(ThttpThread* Thread) {
    std::lock_guard guard(FLock);
    if (!FOpen) {
        return false;
    }
    FThreads.push_back(Thread);
    return true;
}

// Erasing a pointer that is not listed does nothing, so the destructor may call this again safely.
bool TServerThreadList::Remove(ThttpThread* Thread) {
    std::lock_guard guard(FLock);
    std::erase(FThreads, Thread);
    // Read under the same lock that TakeOver uses to clear the flag, so the body and the clean-up
    // cannot both free the object.
    return Thread->FFreeOnTerminate;
}

std::vector<std::shared_ptr<ThttpThread>> TServerThreadList::TakeOver() {
    std::lock_guard guard(FLock);
    // Closed in the same step: a thread that tried to enter while the clean-up waits for the
    // ones taken over would be served after it, when the host may be gone.
    FOpen = false;
    std::vector<std::shared_ptr<ThttpThread>> taken;
    if (!FThreads.empty()) {
        WriteLog(this, "Server threads cleanup: " + std::to_string(FThreads.size()) + " threads.",
                 5);
    }
    // The flag is cleared even for an object that has no shared owner (one driven directly);
    // lock() then gives nothing, and it is not taken.
    for (ThttpThread* t : FThreads) {
        t->FFreeOnTerminate = false;
        // Listed means alive: the body holds its object until it has left the list.
        if (auto alive = t->weak_from_this().lock()) {
            taken.push_back(std::move(alive));
        }
    }
    FThreads.clear();
    return taken;
}

std::size_t TServerThreadList::Count() {
    std::lock_guard guard(FLock);
    return FThreads.size();
}

// Created with new and never deleted, so no destructor of the list runs at process exit.
TServerThreadList& ServerThreads() {
    // Never destroyed: a connection thread still in its handshake at process exit may yet look
    // at the list.
    static auto* const list = new TServerThreadList;
    return *list;
}

void CleanupServerThreads() {
    // Never wait while holding the list's lock: an ending thread takes it to leave the list.
    auto taken = ServerThreads().TakeOver();
    // Every thread is asked to stop before any wait, so they wind down in parallel instead of one
    // after another.
    for (const auto& t : taken) {
        t->Terminate();
    }
    for (const auto& t : taken) {
        t->WaitFor();
    }
    // Drops the clean-up's references; each object whose thread has ended is destroyed here, and
    // WaitFor has already moved its thread out, so nothing is joined again.
    taken.clear();
    // TakeOver already closed the list; this also forgets any entry added since.
    ServerThreads().Close();
}

// Each line is followed by CR LF, and an empty list gives an empty string.
std::string JoinLines(const THeaderList& Lines) {
    std::string text;
    for (const auto& l : Lines) {
        text += l;
        text += "\r\n";
    }
    return text;
}
