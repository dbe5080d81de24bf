#include "platform/TempFile.h"
#include "support/ZRSysTools.h"
#include "web/U_InitSSL.h"
#include "web/U_NetDiagnostics.h"

#include "test_ssl_support.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <set>

namespace fs = std::filesystem;
using ssltest::ReadFileBytes;

namespace {

template <typename T, void (*Free)(T*)> struct TOsslFree {
    void operator()(T* P) const noexcept { Free(P); }
};
using TX509 = std::unique_ptr<X509, TOsslFree<X509, X509_free>>;
using TKey = std::unique_ptr<EVP_PKEY, TOsslFree<EVP_PKEY, EVP_PKEY_free>>;

TX509 ParseCert(std::string_view Pem) {
    BIO* bio = BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size()));
    TX509 cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

TKey ParseKey(std::string_view Pem, const std::string& Password) {
    BIO* bio = BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size()));
    TKey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(Password.c_str())));
    BIO_free(bio);
    return key;
}

std::array<std::string, 3> BuiltInTexts() {
    return {LoadResourceText("SSL_CertCA"), LoadResourceText("SSL_Certificate"),
            LoadResourceText("SSL_PrivateKey")};
}

} // namespace

// ---- The built-in material ------------------------------------------------------------------

TEST(SSLMaterial, ResourcesHoldTheShippedPemFilesByteForByteWhateverTheNameCase) {
    const fs::path dir = fs::path(KRX_SOURCE_DIR) / "resources";
    struct TCase {
        std::string_view Name;
        const char* File;
    };
    for (const TCase& c :
         {TCase{"SSL_CertCA", "SSL_CertCA.pem"}, TCase{"ssl_certca", "SSL_CertCA.pem"},
          TCase{"SSL_CERTIFICATE", "SSL_Certificate.pem"},
          TCase{"Ssl_PrivateKey", "SSL_PrivateKey.pem"}}) {
        SCOPED_TRACE(c.Name);
        const std::string text = LoadResourceText(c.Name);
        EXPECT_EQ(text, ReadFileBytes(dir / c.File));
        EXPECT_EQ(text.find('\r'), std::string::npos) << "PEM texts have LF line ends";
    }
    EXPECT_EQ(LoadResourceText("SSL_CertCA2"), "");
    EXPECT_EQ(LoadResourceText(""), "");
}

TEST(SSLMaterial, KeyIsTraditionalEncryptedPemThatOnlyTheBuiltPassphraseOpens) {
    const auto texts = BuiltInTexts();
    const std::string& key = texts[sslPrivateKey];
    EXPECT_TRUE(key.starts_with("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"));
    EXPECT_NE(key.find("\nDEK-Info: "), std::string::npos);

    const std::string password = BuildKeyPassword(texts);
    ASSERT_EQ(password.size(), 9U);
    const TKey opened = ParseKey(key, password);
    ASSERT_TRUE(opened) << "the passphrase from the table must open the shipped key";
    const TX509 cert = ParseCert(texts[sslCertificate]);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_check_private_key(cert.get(), opened.get()), 1);

    std::string wrong = password;
    wrong[4] = wrong[4] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(ParseKey(key, wrong));
}

TEST(SSLMaterial, PassphraseComesFromTheCertificatesOnlySoReencryptingTheKeyKeepsIt) {
    auto texts = BuiltInTexts();
    const std::string password = BuildKeyPassword(texts);
    texts[sslPrivateKey] = "another encryption of the same key";
    EXPECT_EQ(BuildKeyPassword(texts), password);
    // A missing resource gives a shorter passphrase instead of reading past its text.
    texts[sslCertificate].clear();
    EXPECT_LT(BuildKeyPassword(texts).size(), password.size());
}

TEST(SSLMaterial, ServerCertificateIsIssuedByTheCAForTheHostNames) {
    const auto texts = BuiltInTexts();
    const TX509 ca = ParseCert(texts[sslCertCA]);
    const TX509 cert = ParseCert(texts[sslCertificate]);
    ASSERT_TRUE(ca && cert);

    struct TCase {
        const char* Host;
        bool IsIp;
        bool Valid;
    };
    for (const TCase& c :
         {TCase{PluginHostName.data(), false, true}, TCase{"localhost", false, true},
          TCase{"127.0.0.1", true, true}, TCase{"example.com", false, false},
          TCase{"other.localhost", false, false}}) {
        SCOPED_TRACE(c.Host);
        X509_STORE* store = X509_STORE_new();
        X509_STORE_add_cert(store, ca.get());
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        if (c.IsIp) {
            X509_VERIFY_PARAM_set1_ip_asc(param, c.Host);
        } else {
            X509_VERIFY_PARAM_set1_host(param, c.Host, 0);
        }
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        EXPECT_EQ(X509_verify_cert(ctx) == 1, c.Valid)
            << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
    }

    // A shipped program must not run out of its certificate soon.
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())), 1);
    EXPECT_GT(days, 5 * 365);
    EXPECT_GE(ASN1_TIME_compare(X509_get0_notAfter(ca.get()), X509_get0_notAfter(cert.get())), 0);
}

// ---- Temporary files and the module's values --------------------------------------------------

class SSLDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(TempDir());
        SetSSLTempFolder(TempDir().string());
        SetTLSSettings({});
    }
    void TearDown() override {
        DoneSSLModule();
        SetTLSSettings({});
        SetSSLTempFolder("");
    }

    [[nodiscard]] fs::path TempDir() const { return Folder.Path() / "tmp"; }
    [[nodiscard]] fs::path TempName(int Number) const {
        char name[16];
        std::snprintf(name, sizeof name, "TMP%05d.tmp", Number);
        return TempDir() / name;
    }
    [[nodiscard]] std::set<std::string> FilesInTempDir() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(TempDir())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    ssltest::TTestFolder Folder;
    ssltest::THostLogCapture Log{Folder.Path()};
};

TEST_F(SSLDataTest, WriteTempFileTakesTheFirstFreeNameAndNeverFollowsALinkPlacedThere) {
    ssltest::WriteFileBytes(TempName(0), "someone else's");
    const fs::path victim = Folder.Path() / "victim";
    ssltest::WriteFileBytes(victim, "keep me");
    fs::create_symlink(victim, TempName(1));
    fs::create_symlink(Folder.Path() / "nowhere", TempName(2)); // dangling

    const std::string bytes("line\r\nbinary\0\xff end\n", 19);
    const std::string path = WriteTempFile(bytes);
    EXPECT_EQ(path, TempName(3).string());
    EXPECT_EQ(ReadFileBytes(path), bytes);
    EXPECT_TRUE(krx::platform::IsOwnerOnlyFile(path));

    EXPECT_EQ(ReadFileBytes(TempName(0)), "someone else's");
    EXPECT_EQ(ReadFileBytes(victim), "keep me");
    EXPECT_FALSE(fs::exists(Folder.Path() / "nowhere"));
    EXPECT_EQ(WriteTempFile(""), TempName(4).string());
    EXPECT_EQ(WrittenTempFiles(), (std::vector<std::string>{TempName(3), TempName(4)}));
}

TEST_F(SSLDataTest, WithoutAFolderOfItsOwnTheSystemsTemporaryFolderIsUsed) {
    SetSSLTempFolder("");
    const std::string path = WriteTempFile("x");
    EXPECT_TRUE(fs::equivalent(fs::path(path).parent_path(), ExpandEnvVars("%Temp%")));
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("TMP"));
    ClearTempFiles();
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SSLDataTest, WriteTempFileIntoAMissingFolderThrowsAndListsNothing) {
    SetSSLTempFolder((Folder.Path() / "missing").string());
    EXPECT_THROW((void)WriteTempFile("x"), std::exception);
    EXPECT_TRUE(WrittenTempFiles().empty());
}

TEST_F(SSLDataTest, PrepareWritesTheThreeResourcesInOrderAsOwnerOnlyFiles) {
    PrepareSSLData(nullptr);
    const TSSLFileNames files = CurrentSSLFiles();
    EXPECT_EQ(files.CAFile, TempName(0).string());
    EXPECT_EQ(files.CertFile, TempName(1).string());
    EXPECT_EQ(files.KeyFile, TempName(2).string());
    const auto texts = BuiltInTexts();
    EXPECT_EQ(ReadFileBytes(files.CAFile), texts[sslCertCA]);
    EXPECT_EQ(ReadFileBytes(files.CertFile), texts[sslCertificate]);
    EXPECT_EQ(ReadFileBytes(files.KeyFile), texts[sslPrivateKey]);
    for (const std::string& f : {files.CAFile, files.CertFile, files.KeyFile}) {
        EXPECT_TRUE(krx::platform::IsOwnerOnlyFile(f)) << f;
    }
    EXPECT_TRUE(SSLFilesExist());
    if (Log.Active()) {
        EXPECT_EQ(Log.Count("Preparing SSL data..."), 1U);
        EXPECT_EQ(Log.Count("SSL data prepared!"), 1U);
    }
}

TEST_F(SSLDataTest, TwoPreparationsLeaveSixFilesAllDeletedAtModuleEndWithOnePairOfRecords) {
    PrepareSSLData(nullptr);
    PrepareSSLData(nullptr);
    EXPECT_EQ(CurrentSSLFiles().CAFile, TempName(3).string()) << "the later files replace";
    EXPECT_EQ(FilesInTempDir().size(), 6U);
    EXPECT_EQ(WrittenTempFiles().size(), 6U);

    DoneSSLModule();
    EXPECT_TRUE(FilesInTempDir().empty());
    EXPECT_EQ(CurrentSSLFiles().CAFile, "");
    EXPECT_FALSE(SSLFilesExist());
    DoneSSLModule(); // nothing left: no second pair of records
    if (Log.Active()) {
        EXPECT_EQ(Log.Count("Clearing temporary files..."), 1U);
        EXPECT_EQ(Log.Count("Temporary files cleared!"), 1U);
        EXPECT_EQ(Log.Count("Failed to delete temporary file"), 0U);
    }
}

TEST_F(SSLDataTest, AFileThatCannotBeDeletedIsLoggedAndTheOthersAreStillDeleted) {
    PrepareSSLData(nullptr);
    const std::string cert = CurrentSSLFiles().CertFile;
    fs::remove(cert);
    ClearTempFiles();
    EXPECT_TRUE(FilesInTempDir().empty());
    if (Log.Active()) {
        EXPECT_EQ(Log.Count("Failed to delete temporary file: " + cert), 1U);
        EXPECT_EQ(Log.Count("Temporary files cleared!"), 1U);
    }
}

TEST_F(SSLDataTest, PreparingIntoAnUnwritableFolderIsLoggedNotThrownAndRetriedPerConnection) {
    SetSSLTempFolder((Folder.Path() / "missing").string());
    PrepareSSLData(nullptr); // the HTTPS server is created all the same
    EXPECT_EQ(CurrentSSLFiles().CAFile, "");
    if (Log.Active()) {
        EXPECT_EQ(Log.Count("Preparing SSL data"), 2U) << "the progress record and the exception";
        EXPECT_EQ(Log.Count("SSL data prepared!"), 0U);
    }

    SetSSLTempFolder(TempDir().string());
    TsslConnection tls;
    InitSSLConnection(tls);
    EXPECT_EQ(tls.CertificateFile, TempName(1).string());
}

TEST_F(SSLDataTest, AConnectionThatFindsAFileGoneWritesAllThreeAgainUnderNewNames) {
    PrepareSSLData(nullptr);
    const TSSLFileNames before = CurrentSSLFiles();
    TsslConnection first;
    InitSSLConnection(first);
    EXPECT_EQ(first.CertificateFile, before.CertFile) << "files present: nothing rewritten";

    fs::remove(before.CertFile);
    TsslConnection tls;
    InitSSLConnection(tls);
    // New files take the first free names: the one just deleted, then after the old ones.
    EXPECT_EQ(tls.CertCAFile, TempName(1).string());
    EXPECT_EQ(tls.CertificateFile, TempName(3).string());
    EXPECT_EQ(tls.PrivateKeyFile, TempName(4).string());
    EXPECT_FALSE(tls.VerifyCert);
    EXPECT_TRUE(ParseKey(ReadFileBytes(tls.PrivateKeyFile), tls.KeyPassword));
    EXPECT_TRUE(fs::exists(before.CAFile)) << "earlier files stay until the module ends";
    if (Log.Active()) {
        EXPECT_EQ(Log.Count("Preparing SSL data..."), 2U);
        EXPECT_EQ(Log.Count("Initializing SSL connection..."), 2U);
        EXPECT_EQ(Log.Count("SSL connection initialized!"), 2U);
        EXPECT_EQ(Log.Count(tls.KeyPassword), 0U) << "the passphrase is never logged";
    }
}

TEST_F(SSLDataTest, MaterialNamedInTheSettingsIsUsedInsteadOfTemporaryFiles) {
    const fs::path ini = Folder.Path() / "host.ini";
    ssltest::WriteFileBytes(ini, "[Server]\nIdleTime=300\n[TLS]\nCAFile=/etc/ca.pem\n"
                                 "CertFile=/etc/cert.pem\nKeyFile=/etc/key.pem\n"
                                 "KeyPassword=s3cret-Pw\n");
    const TTLSSettings settings = LoadTLSSettings(ini.string());
    EXPECT_EQ(settings.CAFile, "/etc/ca.pem");
    EXPECT_EQ(settings.KeyPassword, "s3cret-Pw");
    ASSERT_TRUE(settings.UsesOwnMaterial());
    EXPECT_FALSE(LoadTLSSettings((Folder.Path() / "none.ini").string()).UsesOwnMaterial());

    SetTLSSettings(settings);
    TsslConnection tls;
    InitSSLConnection(tls);
    EXPECT_EQ(tls.CertCAFile, "/etc/ca.pem");
    EXPECT_EQ(tls.CertificateFile, "/etc/cert.pem");
    EXPECT_EQ(tls.PrivateKeyFile, "/etc/key.pem");
    EXPECT_EQ(tls.KeyPassword, "s3cret-Pw");
    EXPECT_TRUE(FilesInTempDir().empty());
    if (Log.Active()) {
        EXPECT_EQ(Log.Count("s3cret-Pw"), 0U);
    }
}
