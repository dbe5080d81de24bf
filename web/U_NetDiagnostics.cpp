#include "web/U_NetDiagnostics.h"

#include "logging/U_LogFile.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"
#include "support/ZRSysInfo.h"
#include "support/ZRSysTools.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <vector>

#include <openssl/crypto.h>

namespace {

// The two libraries of the TLS layer, in report order: TLS first, then crypto.
constexpr std::array<std::string_view, 2> OpenSSLLibraries = {"libssl.so.3", "libcrypto.so.3"};

std::string Lower(std::string_view Text) {
    std::string result(Text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

bool IsUnderDomain(std::string_view Name, std::string_view Domain) {
    return Name == Domain || (Name.size() > Domain.size() && Name.ends_with(Domain) &&
                              Name[Name.size() - Domain.size() - 1] == '.');
}

// The cached texts: written on the main thread at module start and end, read by the user
// interface and by connection threads serving the status page.
struct TDiagnosticsCache {
    std::mutex Lock;
    std::string HostAddress;
    std::string OpenSSL;
};

TDiagnosticsCache& Cache() {
    static TDiagnosticsCache cache;
    return cache;
}

} // namespace

bool ResolveHostAddress(std::string& Address, std::string_view HostName) {
    Address.clear();
    std::string name = Lower(HostName);
    if (name.ends_with('.')) {
        name.pop_back();
    }
    // The list starts with a placeholder entry; the name resolves when anything follows it.
    std::vector<std::string> list{"0.0.0.0"};
    if (IsUnderDomain(name, "localhost")) {
        list.emplace_back("127.0.0.1");
    } else if (!name.empty() && !IsUnderDomain(name, "invalid")) {
        krx::platform::ResolveIPv4(name, list);
    }
    if (list.size() > 1) {
        Address = list[1];
        return true;
    }
    return false;
}

bool HostNameResolves() {
    std::string address;
    return ResolveHostAddress(address);
}

std::string MakeHostAddressText(std::string_view HostName) {
    std::string address;
    if (ResolveHostAddress(address, HostName)) {
        return "Адрес " + std::string(HostName) + " (" + address + ") доступен!";
    }
    return "Адрес " + std::string(HostName) + " НЕ доступен!";
}

std::string HostAddressText() {
    TDiagnosticsCache& cache = Cache();
    const std::lock_guard lock(cache.Lock);
    if (cache.HostAddress.empty()) {
        cache.HostAddress = MakeHostAddressText();
    }
    return cache.HostAddress;
}

TOpenSSLProbe SystemOpenSSLProbe() {
    TOpenSSLProbe probe;
    probe.LoadedPath = [](std::string_view Name) { return ModulePathByName(Name); };
    probe.SearchPath = [](std::string_view Name) { return FindOnSearchPath(Name); };
    probe.FileExists = [](std::string_view Path) {
        std::error_code ec;
        return std::filesystem::is_regular_file(std::filesystem::path(Path), ec);
    };
    // A loaded library tells its own full version ("3.0.19"); a file name carries only the
    // major one, so a file that is merely found gets the version from its name.
    probe.Version = [](std::string_view Path, bool Loaded) {
        return Loaded ? std::string(OpenSSL_version(OPENSSL_VERSION_STRING)) : GetFileVersion(Path);
    };
    return probe;
}

bool OpenSSLLoaded(const TOpenSSLProbe& Probe) {
    return std::all_of(OpenSSLLibraries.begin(), OpenSSLLibraries.end(),
                       [&Probe](std::string_view Name) { return !Probe.LoadedPath(Name).empty(); });
}

std::string MakeOpenSSLText(const TOpenSSLProbe& Probe) {
    std::array<std::string, OpenSSLLibraries.size()> lines;
    bool allLoaded = true;
    for (std::size_t i = 0; i < OpenSSLLibraries.size(); ++i) {
        const std::string_view name = OpenSSLLibraries[i];
        std::string path = Probe.LoadedPath(name);
        const bool loaded = !path.empty();
        allLoaded = allLoaded && loaded;
        if (!loaded) {
            path = Probe.SearchPath(name);
        }
        if (!path.empty() && Probe.FileExists(path)) {
            lines[i] = "\t[" + std::string(loaded ? "загружена" : "не загружена") + "] " + path +
                       " (" + Probe.Version(path, loaded) + ")";
        } else {
            lines[i] = "\t" + std::string(name) + " не найдена!";
        }
    }
    std::string text =
        allLoaded ? "Библиотеки OpenSSL загружены" : "Библиотеки OpenSSL не загружены!";
    text += ":";
    for (const std::string& line : lines) {
        text += "\r\n" + line;
    }
    return text;
}

std::string OpenSSLText() {
    TDiagnosticsCache& cache = Cache();
    const std::lock_guard lock(cache.Lock);
    if (cache.OpenSSL.empty()) {
        cache.OpenSSL = MakeOpenSSLText(SystemOpenSSLProbe());
    }
    return cache.OpenSSL;
}

void LogNetDiagnostics() noexcept {
    try {
        WriteLog(nullptr, HostAddressText(), 2, "PluginHost");
        WriteLog(nullptr, OpenSSLText(), 2, "PluginHost");
    } catch (const std::exception& E) {
        WriteLogException(nullptr, "Network diagnostics", E, "PluginHost");
    }
}

void ResetNetDiagnostics() noexcept {
    TDiagnosticsCache& cache = Cache();
    const std::lock_guard lock(cache.Lock);
    cache.HostAddress.clear();
    cache.OpenSSL.clear();
}

bool IsPortAvailable(std::string_view Port) {
    // The same set-up as a listener's; the socket closes when it goes out of scope.
    krx::platform::TListenSocket socket;
    return socket.Create() && socket.Bind("localhost", Port) && socket.Listen();
}
