// libFuzzer target: one request read by a connection thread's exchange (request line, header
// block, body) through the same line and byte reader it uses on a socket, dispatched by the
// real handlers of a plug-in host that trusts one domain, and the reply it writes.
//
// Input: the first byte chooses how many bytes each receive delivers (1 to 256), the rest is
// what the client sends before it falls silent.

#include "host/U_PluginHost.h"
#include "platform/Socket.h"
#include "web/U_HttpThread.h"
#include "web/U_RequestDispatch.h"
#include "web/U_WebServer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// The client side of a connection held in memory: delivers the request in pieces, then behaves
// as a connection whose peer went quiet (a time-out), and keeps what the server sends.
class TMemoryTransport final : public krx::platform::TTransport {
public:
    TMemoryTransport(std::string_view Input, std::size_t Piece, std::string& Output)
        : FInput(Input), FPiece(Piece), FOutput(Output) {}

    std::size_t RecvSome(char* Buffer, std::size_t Size, std::chrono::milliseconds) override {
        if (Size == 0) {
            return 0;
        }
        if (FInput.empty()) {
            SetLastError(krx::platform::SocketTimeoutErrorCode());
            return 0;
        }
        const std::size_t n = std::min({Size, FPiece, FInput.size()});
        std::copy_n(FInput.data(), n, Buffer);
        FInput.remove_prefix(n);
        return n;
    }
    bool SendAll(std::string_view Data) override {
        FOutput.append(Data);
        return true;
    }
    [[nodiscard]] krx::platform::TSocketHandle Handle() const noexcept override {
        return krx::platform::InvalidSocketHandle;
    }

private:
    std::string_view FInput;
    std::size_t FPiece;
    std::string& FOutput;
};

// Reflects request header values into its reply lines, as a careless handler might.
void ReflectHandler(std::string_view, std::string_view, std::string_view Data,
                    THeaderList& AHeaders, std::string& AReply, int& AResult) {
    AHeaders = {"X-Origin: " + GetHeaderValue("origin", AHeaders),
                "X-Raw: " + (AHeaders.empty() ? std::string() : AHeaders.front())};
    AReply = std::string(Data);
    AResult = 200;
}

void Fail() {
    __builtin_trap();
}

// The reply's framing holds whatever the request was.
void CheckReply(const std::string& Reply) {
    if (Reply.empty()) {
        return;
    }
    if (!Reply.starts_with("HTTP/1.0 ")) {
        Fail();
    }
    const auto statusEnd = Reply.find("\r\n");
    if (statusEnd == std::string::npos) {
        Fail();
    }
    const auto blockEnd = Reply.find("\r\n\r\n", statusEnd);
    if (blockEnd == std::string::npos) {
        return; // a request without protocol token: status line, then the body
    }
    const std::string_view block(Reply.data() + statusEnd + 2, blockEnd - statusEnd - 2);
    std::size_t declared = 0;
    bool sawLength = false;
    std::size_t pos = 0;
    while (pos <= block.size()) {
        auto eol = block.find("\r\n", pos);
        if (eol == std::string_view::npos) {
            eol = block.size();
        }
        const std::string_view line = block.substr(pos, eol - pos);
        if (line.find('\r') != std::string_view::npos ||
            line.find('\n') != std::string_view::npos) {
            Fail(); // a line break taken from the request would split a header line
        }
        if (line.starts_with("Content-length: ")) {
            declared = std::strtoull(std::string(line.substr(16)).c_str(), nullptr, 10);
            sawLength = true;
        }
        pos = eol + 2;
    }
    if (!sawLength || declared != Reply.size() - blockEnd - 4) {
        Fail();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A host whose settings trust one domain and whose user refuses every other one. Its
    // settings file lies in a folder of its own that no run ever writes to.
    const auto folder = std::filesystem::temp_directory_path() / "krx-fuzz-http-settings";
    std::filesystem::create_directories(folder);
    TPluginHostOptions options;
    options.PluginName = "krx-fuzz-no-such-plugin.so";
    options.SettingsFileName = (folder / "KRXPluginHost.ini").string();
    Host = std::make_unique<TPluginHost>(options);
    auto& domains = Host->Settings().Server().DomainList();
    domains.SetDomains("bank.example;https://gov.example:8443/portal");
    domains.SetOnConfirmDomain([](std::string_view, std::string_view) { return false; });
    WebServerModuleStart();
    RegisterHandler({"GET", "PUT"}, ReflectHandler);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size == 0) {
        return 0;
    }
    const std::size_t piece = static_cast<std::size_t>(Data[0]) + 1;
    const std::string_view input(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    std::string reply;
    {
        ThttpThread connection(std::make_unique<TMemoryTransport>(input, piece, reply), nullptr,
                               std::chrono::milliseconds(0));
        connection.Execute();
    }
    CheckReply(reply);
    return 0;
}
