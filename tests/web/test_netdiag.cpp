#include "platform/Socket.h"
#include "web/U_NetDiagnostics.h"

#include "test_ssl_support.h"
#include "tests/support/TestPorts.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <filesystem>
#include <set>

TEST(NetDiagnostics, ResolvesLocalhostNamesItselfAndAsksTheResolverForOthers) {
    struct TCase {
        std::string_view Name;
        bool Resolves;
        std::string_view Address;
    };
    for (const TCase& c : {
             TCase{PluginHostName, true, "127.0.0.1"},
             TCase{"KRXPlugin.LocalHost.", true, "127.0.0.1"},
             TCase{"localhost", true, "127.0.0.1"},
             TCase{"127.0.0.1", true, "127.0.0.1"}, // numeric: the system resolver, no DNS
             TCase{"notlocalhost", false, ""},      // only whole labels count
             TCase{"krxplugin.invalid", false, ""},
             TCase{"", false, ""},
         }) {
        SCOPED_TRACE(c.Name);
        std::string address = "stale";
        EXPECT_EQ(ResolveHostAddress(address, c.Name), c.Resolves);
        EXPECT_EQ(address, c.Address);
    }
    EXPECT_TRUE(HostNameResolves());
}

TEST(NetDiagnostics, HostAddressTextInBothStatesAndCachedUntilModuleEnd) {
    EXPECT_EQ(MakeHostAddressText(), "Адрес krxplugin.localhost (127.0.0.1) доступен!");
    EXPECT_EQ(MakeHostAddressText("absent.invalid"), "Адрес absent.invalid НЕ доступен!");

    ResetNetDiagnostics();
    EXPECT_EQ(HostAddressText(), MakeHostAddressText());
    ResetNetDiagnostics();
}

namespace {

// A probe of made-up libraries: Loaded and Found name the libraries in that state.
TOpenSSLProbe FakeProbe(std::set<std::string_view> Loaded, std::set<std::string_view> Found) {
    TOpenSSLProbe probe;
    probe.LoadedPath = [Loaded](std::string_view Name) {
        return Loaded.count(Name) != 0 ? "/app/" + std::string(Name) : std::string();
    };
    probe.SearchPath = [Found](std::string_view Name) {
        return Found.count(Name) != 0 ? "/usr/lib/" + std::string(Name) : std::string();
    };
    probe.FileExists = [](std::string_view Path) { return !Path.ends_with("/gone"); };
    probe.Version = [](std::string_view, bool IsLoaded) { return IsLoaded ? "3.0.19" : "3"; };
    return probe;
}

} // namespace

TEST(NetDiagnostics, OpenSSLTextHasThreeLinesForEveryState) {
    struct TCase {
        const char* What;
        TOpenSSLProbe Probe;
        std::string Text;
    };
    const TCase cases[] = {
        {"both absent", FakeProbe({}, {}),
         "Библиотеки OpenSSL не загружены!:\r\n\tlibssl.so.3 не найдена!\r\n"
         "\tlibcrypto.so.3 не найдена!"},
        {"both loaded", FakeProbe({"libssl.so.3", "libcrypto.so.3"}, {}),
         "Библиотеки OpenSSL загружены:\r\n\t[загружена] /app/libssl.so.3 (3.0.19)\r\n"
         "\t[загружена] /app/libcrypto.so.3 (3.0.19)"},
        {"crypto only, TLS found on the search path",
         FakeProbe({"libcrypto.so.3"}, {"libssl.so.3"}),
         "Библиотеки OpenSSL не загружены!:\r\n\t[не загружена] /usr/lib/libssl.so.3 (3)\r\n"
         "\t[загружена] /app/libcrypto.so.3 (3.0.19)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(MakeOpenSSLText(c.Probe), c.Text);
        EXPECT_EQ(OpenSSLLoaded(c.Probe), c.Text.starts_with("Библиотеки OpenSSL загружены:"));
    }

    // A search result whose file is not there counts as not found.
    TOpenSSLProbe gone = FakeProbe({}, {});
    gone.SearchPath = [](std::string_view) { return std::string("/usr/lib/gone"); };
    EXPECT_EQ(MakeOpenSSLText(gone), cases[0].Text);
}

TEST(NetDiagnostics, OpenSSLTextOfThisProcessNamesTheLoadedLibrariesAndTheirVersion) {
    ResetNetDiagnostics();
    const std::string text = OpenSSLText();
    const std::string version = OpenSSL_version(OPENSSL_VERSION_STRING);
    EXPECT_TRUE(text.starts_with("Библиотеки OpenSSL загружены:\r\n\t[загружена] /")) << text;
    EXPECT_NE(text.find("/libssl.so.3 (" + version + ")\r\n\t[загружена] /"), std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("/libcrypto.so.3 (" + version + ")")) << text;
    EXPECT_EQ(ssltest::CountOf(text, "\r\n"), 2U);
    EXPECT_TRUE(OpenSSLLoaded());
    ResetNetDiagnostics();
}

TEST(NetDiagnostics, PortOfARunningListenerIsNotAvailableAFreeOneIs) {
    // Reserved for the whole case, so that no other test's socket takes the number once the
    // listener is closed; the reservation does not listen, the port counts as free.
    krx::platform::TListenSocket reservation;
    const int number = ReservePort(reservation);
    ASSERT_NE(number, 0) << reservation.LastErrorText();
    const std::string port = std::to_string(number);
    krx::platform::TListenSocket taken;
    ASSERT_TRUE(taken.Create() && taken.Bind("localhost", port) && taken.Listen())
        << taken.LastErrorText();
    EXPECT_FALSE(IsPortAvailable(port));
    taken.Close();
    EXPECT_TRUE(IsPortAvailable(port));
    EXPECT_FALSE(IsPortAvailable("not a port"));
}

TEST(NetDiagnostics, StartUpLogsBothTexts) {
    ssltest::TTestFolder folder;
    ssltest::THostLogCapture log(folder.Path());
    ResetNetDiagnostics();
    LogNetDiagnostics();
    if (log.Active()) {
        EXPECT_EQ(log.Count(HostAddressText()), 1U);
        EXPECT_EQ(log.Count("Библиотеки OpenSSL загружены:"), 1U);
    }
    ResetNetDiagnostics();
}
