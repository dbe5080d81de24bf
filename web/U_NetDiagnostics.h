#pragma once

#include <functional>
#include <string>
#include <string_view>

// The name under which pages reach the HTTPS server. Every name under ".localhost" means the
// loopback address (RFC 6761) and browsers resolve it so themselves; the built-in server
// certificate is issued for it and the proxy-exception check adds it.
inline constexpr std::string_view PluginHostName = "krxplugin.localhost";

// Resolves HostName to its first IPv4 address. Names under ".localhost" give 127.0.0.1 and
// names under ".invalid" give nothing, both without asking the resolver.
bool ResolveHostAddress(std::string& Address, std::string_view HostName = PluginHostName);
// The same without the address; resolves again on every call.
[[nodiscard]] bool HostNameResolves();

// "Адрес <name> (<address>) доступен!" or "Адрес <name> НЕ доступен!", computed now.
[[nodiscard]] std::string MakeHostAddressText(std::string_view HostName = PluginHostName);
// The text above for the plug-in host name, computed on the first call and then kept.
[[nodiscard]] std::string HostAddressText();

// What the report needs to know about the two OpenSSL libraries; each call answers for one
// library file name. Replaceable so that the report's other states can be shown.
struct TOpenSSLProbe {
    std::function<std::string(std::string_view Name)> LoadedPath; // empty: not loaded
    std::function<std::string(std::string_view Name)> SearchPath; // empty: not found
    std::function<bool(std::string_view Path)> FileExists;
    std::function<std::string(std::string_view Path, bool Loaded)> Version;
};
// The probe of this process: the libraries it has loaded, the loader's search, and for a loaded
// library the version the library reports of itself.
[[nodiscard]] TOpenSSLProbe SystemOpenSSLProbe();
// Both libraries are loaded in this process (the "loaded" state of the report's first line).
[[nodiscard]] bool OpenSSLLoaded(const TOpenSSLProbe& Probe = SystemOpenSSLProbe());
// The three-line report: the overall state, then one TAB-led line per library.
[[nodiscard]] std::string MakeOpenSSLText(const TOpenSSLProbe& Probe);
// The report for this process, computed on the first call and then kept.
[[nodiscard]] std::string OpenSSLText();

// Whether a TCP listener can be set up on the loopback interface at Port (decimal text).
[[nodiscard]] bool IsPortAvailable(std::string_view Port);

// Module start: computes both texts and writes them to the host log.
void LogNetDiagnostics() noexcept;
// Module end: empties both cached texts.
void ResetNetDiagnostics() noexcept;
