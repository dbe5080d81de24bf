#include "platform/Socket.h"
#include "web/U_InitSSL.h"
#include "web/U_NetDiagnostics.h"
#include "web/U_RequestDispatch.h"
#include "web/U_SslServer.h"
#include "web/U_WebServer.h"

#include "test_http_support.h"
#include "test_ssl_support.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Echoes the request back, so that a reply shows exactly what reached the dispatcher.
void EchoHandler(std::string_view Method, std::string_view URI, std::string_view Data,
                 THeaderList& AHeaders, std::string& AReply, int& AResult) {
    AHeaders = {"Content-Type: application/octet-stream"};
    AReply = std::string(Method) + " " + std::string(URI) + "\n" + std::string(Data);
    AResult = 200;
}

// What a TLS client saw.
struct TTlsResult {
    bool Handshake = false;
    bool CertificateRequested = false;
    long Verify = -1;
    std::string Reply;
    std::string Error;
};

std::atomic<bool> CertificateRequested{false};
int OnCertificateRequest(SSL*, X509**, EVP_PKEY**) {
    CertificateRequested = true;
    return 0; // no certificate to offer
}

// A real OpenSSL client that trusts only the built-in authority and checks the server's name:
// connects to the port, sends Request after the handshake and reads until the server closes.
TTlsResult TlsExchange(int Port, std::string_view Request,
                       std::string_view HostName = PluginHostName) {
    TTlsResult result;
    CertificateRequested = false;
    int code = 0;
    krx::platform::TSocket socket = krx::platform::ConnectTcp("127.0.0.1", Port, code);
    if (!socket.Valid()) {
        result.Error = krx::platform::SocketErrorText(code);
        return result;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const std::string caText = LoadResourceText("SSL_CertCA");
    BIO* caBio = BIO_new_mem_buf(caText.data(), static_cast<int>(caText.size()));
    X509* ca = PEM_read_bio_X509(caBio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
    BIO_free(caBio);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_client_cert_cb(ctx, OnCertificateRequest);

    SSL* ssl = SSL_new(ctx);
    const std::string host(HostName);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
    SSL_set_fd(ssl, static_cast<int>(socket.Handle()));
    if (SSL_connect(ssl) == 1) {
        result.Handshake = true;
        result.Verify = SSL_get_verify_result(ssl);
        std::size_t written = 0;
        if (Request.empty() || SSL_write_ex(ssl, Request.data(), Request.size(), &written) == 1) {
            char buffer[4096];
            std::size_t got = 0;
            while (SSL_read_ex(ssl, buffer, sizeof buffer, &got) == 1) {
                result.Reply.append(buffer, got);
            }
            if (SSL_get_error(ssl, 0) != SSL_ERROR_ZERO_RETURN) {
                result.Error = "the server ended without its close notice";
            }
        }
    } else {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        result.Error = text;
        result.Verify = SSL_get_verify_result(ssl);
    }
    ERR_clear_error();
    result.CertificateRequested = CertificateRequested;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return result;
}

std::string WithoutDateLine(std::string Reply) {
    const auto at = Reply.find("\r\nDate: ");
    if (at != std::string::npos) {
        Reply.erase(at, Reply.find("\r\n", at + 2) - at);
    }
    return Reply;
}

} // namespace

class SslServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(TempDir());
        SetSSLTempFolder(TempDir().string());
        SetTLSSettings({});
        WebServerModuleStart();
        RegisterHandler({"ECHO"}, EchoHandler);
    }

    void TearDown() override {
        Https.reset();
        Http.reset();
        WebServerModuleEnd();
        EXPECT_TRUE(httptest::WaitUntil([] { return ThttpThread::LiveCount() == 0; }));
        DoneSSLModule();
        SetSSLTempFolder("");
    }

    int StartHttps() {
        Https = ThttpDaemon::Create<TsslDaemon>(0, nullptr, TNotifyEvent{}, Timeouts);
        EXPECT_TRUE(Https->WaitUntilReady(5s));
        return Https->BoundPort();
    }
    int StartHttp() {
        Http = ThttpDaemon::Create(0, nullptr, TNotifyEvent{}, Timeouts);
        EXPECT_TRUE(Http->WaitUntilReady(5s));
        return Http->BoundPort();
    }

    [[nodiscard]] fs::path TempDir() const { return Folder.Path() / "tmp"; }
    [[nodiscard]] std::size_t TempFileCount() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(TempDir()), {}));
    }
    // Connection threads log after the client has its reply; wait for them to finish.
    static void WaitForConnections() {
        EXPECT_TRUE(httptest::WaitUntil([] { return ThttpThread::LiveCount() == 0; }));
    }

    THttpTimeouts Timeouts = httptest::ShortTimeouts;
    ssltest::TTestFolder Folder;
    ssltest::THostLogCapture Log{Folder.Path()};
    std::unique_ptr<TsslDaemon> Https;
    std::unique_ptr<ThttpDaemon> Http;
};

TEST_F(SslServerTest, TrustingClientGetsTheSameBytesAsOverHttpAndIsNeverAskedForACertificate) {
    const int httpsPort = StartHttps();
    const int httpPort = StartHttp();
    const std::string big(200000, 'x'); // many TLS records each way
    const std::string requests[] = {
        "ECHO /path?q=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
        "ECHO /" + std::string("\r\n"), // no protocol: no header block, the body until close
        "ECHO / HTTP/1.0\r\ncontent-length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request.substr(0, 40));
        const TTlsResult tls = TlsExchange(httpsPort, request);
        ASSERT_TRUE(tls.Handshake) << tls.Error;
        EXPECT_EQ(tls.Verify, X509_V_OK);
        EXPECT_FALSE(tls.CertificateRequested);
        EXPECT_EQ(tls.Error, "");
        httptest::TClient plain(httpPort);
        plain.Send(request);
        const std::string expected = plain.ReadAll().Reply;
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(WithoutDateLine(tls.Reply) == WithoutDateLine(expected))
            << tls.Reply.substr(0, 300) << "\n---\n"
            << expected.substr(0, 300);
    }
    WaitForConnections();
    if (Log.Active()) {
        EXPECT_EQ(Log.Count("Accepting SSL connection ..."), 3U);
        EXPECT_EQ(Log.Count("Error while accepting SSL connection"), 0U);
    }
}

TEST_F(SslServerTest, TheCertificateAlsoServesLocalhostAndTheLoopbackAddress) {
    const int port = StartHttps();
    for (const char* name : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(name);
        const TTlsResult tls = TlsExchange(port, "ECHO /\r\n", name);
        EXPECT_TRUE(tls.Handshake) << tls.Error;
        EXPECT_EQ(tls.Reply, "HTTP/1.0 200\r\nECHO /\n");
    }
}

TEST_F(SslServerTest, HandshakeFailuresGetNoReplyAndOneErrorRecordEach) {
    const int port = StartHttps();
    {
        SCOPED_TRACE("plain HTTP on the HTTPS port");
        httptest::TClient client(port);
        client.Send("ECHO / HTTP/1.0\r\n\r\n");
        const httptest::TClientResult got = client.ReadAll();
        EXPECT_TRUE(got.Closed);
        EXPECT_EQ(got.Reply.find("HTTP/"), std::string::npos) << got.Reply;
    }
    {
        SCOPED_TRACE("a client that rejects the certificate's name");
        const TTlsResult tls = TlsExchange(port, "ECHO /\r\n", "example.com");
        EXPECT_FALSE(tls.Handshake);
        EXPECT_EQ(tls.Verify, X509_V_ERR_HOSTNAME_MISMATCH);
    }
    {
        SCOPED_TRACE("a client that connects and says nothing");
        const auto start = std::chrono::steady_clock::now();
        httptest::TClient client(port);
        const httptest::TClientResult got = client.ReadAll(10s);
        EXPECT_TRUE(got.Closed) << "the handshake waits no longer than a request read";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    WaitForConnections();
    if (Log.Active()) {
        const std::string text = Log.Text();
        EXPECT_EQ(ssltest::CountOf(text, "Error while accepting SSL connection ("), 3U) << text;
        EXPECT_EQ(ssltest::CountOf(text, "Error while accepting SSL connection (1)"), 2U);
        EXPECT_EQ(ssltest::CountOf(text, "Reply: SendReply done."), 0U) << "no HTTP exchange";
    }
}

TEST_F(SslServerTest, StartStopStartLeavesSixTemporaryFilesAllDeletedAtTheEnd) {
    StartHttps();
    Https.reset();
    EXPECT_EQ(TempFileCount(), 3U);
    const int port = StartHttps();
    EXPECT_EQ(TempFileCount(), 6U);
    EXPECT_TRUE(TlsExchange(port, "ECHO /\r\n").Handshake);
    Https.reset();
    WaitForConnections();

    DoneSSLModule();
    EXPECT_EQ(TempFileCount(), 0U);
    if (Log.Active()) {
        EXPECT_EQ(Log.Count("Clearing temporary files..."), 1U);
        EXPECT_EQ(Log.Count("Temporary files cleared!"), 1U);
        EXPECT_EQ(Log.Count("Failed to delete temporary file"), 0U);
    }
}

TEST_F(SslServerTest, DeletingTheCertificateFileMakesTheNextConnectionWriteTheMaterialAgain) {
    const int port = StartHttps();
    const std::string before = CurrentSSLFiles().CertFile;
    ASSERT_TRUE(fs::remove(before));

    const TTlsResult tls = TlsExchange(port, "ECHO / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(tls.Handshake) << tls.Error;
    EXPECT_TRUE(tls.Reply.starts_with("HTTP/1.0 200\r\n")) << tls.Reply;
    EXPECT_TRUE(fs::exists(CurrentSSLFiles().CertFile));
    EXPECT_EQ(TempFileCount(), 5U);
    WaitForConnections();
    if (Log.Active()) {
        EXPECT_EQ(Log.Count("Preparing SSL data..."), 2U);
        EXPECT_EQ(Log.Count("SSL data prepared!"), 2U);
    }
}
