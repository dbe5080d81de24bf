/*
 * Supplies the server certificate, the CA certificate and the private key to each TLS connection,
 * and runs that connection over OpenSSL. PrepareSSLData fills the shared TSSLData in one of two
 * ways: from the files configured through SetTLSSettings, or by writing the embedded resources to
 * new temporary files and building the key passphrase from characters of the two certificates.
 * InitSSLConnection prepares them again if any file has gone, then copies the names into a
 * TsslConnection. TsslConnection::Accept builds an OpenSSL context from those files and runs the
 * handshake through a custom BIO over the caller's transport; RecvSome, SendAll and Shutdown then
 * use the session. DoneSSLModule deletes the temporary files and clears the names and the
 * passphrase.
 */
#include "web/U_InitSSL.h"

#include "logging/U_LogFile.h"
#include "platform/TempFile.h"
#include "resources/EmbeddedResources.h"
#include "support/ZRSysTools.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

// Thrown by the temporary-file helpers; PrepareSSLData and InitSSLConnection catch it and log it.
KRX_DECLARE_EXCEPTION(ESSLDataError, Exception);

namespace {

// The key's passphrase: 9 characters of the two certificates (resources/make-tls-material
// holds the same table and encrypts the shipped key with its result).
constexpr std::array<TKeyPasswordChar, 9> KeyPasswordChars = {{
    {sslCertCA, 100},
    {sslCertificate, 333},
    {sslCertCA, 517},
    {sslCertificate, 740},
    {sslCertCA, 906},
    {sslCertificate, 1111},
    {sslCertCA, 1000},
    {sslCertificate, 1034},
    {sslCertificate, 1150},
}};

// Together with "TMP%05d.tmp" this gives the names TMP00000.tmp to TMP99999.tmp, which fit the
// 16-byte name buffer with its terminator.
constexpr int MaxTempFileNumber = 99999;

// The module's process-wide values. Every member is touched only under Lock: by the main
// thread (server creation, module end) and by HTTPS connection threads (missing files).
struct TSSLData {
    // Recursive because InitSSLConnection holds it while calling SSLFilesExist and PrepareSSLData,
    // which lock it again.
    std::recursive_mutex Lock;
    std::string CAFile;
    std::string CertFile;
    std::string KeyFile;
    std::string KeyPassword;
    // Empty until the first temporary file is written, and reset by ClearTempFiles; ClearTempFiles
    // does nothing while it is empty.
    std::optional<std::vector<std::string>> TempFiles;
    std::string TempFolder; // empty: the system's temporary folder
    TTLSSettings Settings;
};

// A function-local static, created on its first use; InitSSLModule calls this to create it early.
TSSLData& SSLData() {
    static TSSLData data;
    return data;
}

// OPENSSL_cleanse overwrites the bytes in a way the compiler does not remove, before the string is
// cleared.
void Wipe(std::string& Secret) noexcept {
    if (!Secret.empty()) {
        OPENSSL_cleanse(Secret.data(), Secret.size());
    }
    Secret.clear();
}

// An unchanged "%Temp%" is treated as an unknown folder. A trailing separator is added: "/tmp"
// becomes "/tmp/".
std::string TempFolderPath(const TSSLData& Data) {
    std::string folder = Data.TempFolder.empty() ? ExpandEnvVars("%Temp%") : Data.TempFolder;
    if (folder.empty() || folder == "%Temp%") {
        throw ESSLDataError("The temporary folder is not known");
    }
    if (folder.back() != '/' && folder.back() != '\\') {
        folder += '/';
    }
    return folder;
}

} // namespace

// A missing key gives an empty string, which is the default for each of the four values.
TTLSSettings LoadTLSSettings(std::string_view IniFileName) {
    TTLSSettings result;
    result.CAFile = IniReadString(IniFileName, "TLS", "CAFile", "");
    result.CertFile = IniReadString(IniFileName, "TLS", "CertFile", "");
    result.KeyFile = IniReadString(IniFileName, "TLS", "KeyFile", "");
    result.KeyPassword = IniReadString(IniFileName, "TLS", "KeyPassword", "");
    return result;
}

// The old passphrase is wiped before the copy replaces it.
void SetTLSSettings(const TTLSSettings& Settings) {
    TSSLData& data = SSLData();
    const std::lock_guard lock(data.Lock);
    Wipe(data.Settings.KeyPassword);
    data.Settings = Settings;
}

std::string LoadResourceText(std::string_view Name) {
    return std::string(FindEmbeddedResource(Name));
}

std::string WriteTempFile(std::string_view Text) {
    TSSLData& data = SSLData();
    const std::lock_guard lock(data.Lock);
    if (!data.TempFiles) {
        data.TempFiles.emplace();
    }
    const std::string folder = TempFolderPath(data);
    // Tries the numbers in order and takes the first name that does not exist. Example: with
    // TMP00000.tmp and TMP00001.tmp present, TMP00002.tmp is created. Any other failure stops the
    // search with an exception.
    for (int number = 0; number <= MaxTempFileNumber; ++number) {
        char name[16];
        std::snprintf(name, sizeof name, "TMP%05d.tmp", number);
        std::string path = folder + name;
        int error = 0;
        switch (krx::platform::CreateExclusiveFile(path, Text, error)) {
        case krx::platform::TCreateFileResult::cfCreated:
            // Recorded so that ClearTempFiles deletes it at module end.
            data.TempFiles->push_back(path);
            return path;
        case krx::platform::TCreateFileResult::cfExists:
            continue;
        case krx::platform::TCreateFileResult::cfFailed:
            throw ESSLDataError("Cannot create the temporary file " + path + ": " +
                                std::generic_category().message(error));
        }
    }
    throw ESSLDataError("No free temporary file name in " + folder);
}

const std::array<TKeyPasswordChar, 9>& KeyPasswordTable() noexcept {
    return KeyPasswordChars;
}

// Texts is indexed by the resource enumerators, and the passphrase takes its characters in the
// table's order.
std::string BuildKeyPassword(const std::array<std::string, 3>& Texts) {
    std::string password;
    for (const TKeyPasswordChar& entry : KeyPasswordChars) {
        const std::string& text = Texts[entry.Resource];
        // A missing resource gives a shorter passphrase; the key then does not open and the
        // handshake reports it.
        if (entry.Position < text.size()) {
            password += text[entry.Position];
        }
    }
    return password;
}

// The setting is read under the lock, the resources are loaded without it, and the names are
// replaced under it again. Any exception is logged, and the names keep their earlier values.
void PrepareSSLData(const TObject* Sender) noexcept {
    try {
        WriteLog(Sender, "Preparing SSL data...", 2, "SSL_Data");
        TSSLData& data = SSLData();
        std::array<std::string, 3> texts;
        bool ownMaterial = false;
        {
            const std::lock_guard lock(data.Lock);
            ownMaterial = data.Settings.UsesOwnMaterial();
        }
        if (!ownMaterial) {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                texts[i] = LoadResourceText(SSLResourceNames[i]);
            }
        }
        {
            const std::lock_guard lock(data.Lock);
            // Configured files are used as they are: nothing is written, and the configured
            // passphrase replaces the old one after it has been wiped.
            if (ownMaterial) {
                data.CAFile = data.Settings.CAFile;
                data.CertFile = data.Settings.CertFile;
                data.KeyFile = data.Settings.KeyFile;
                Wipe(data.KeyPassword);
                data.KeyPassword = data.Settings.KeyPassword;
            } else {
                // The values change only once all three files are written, so a failure never
                // leaves a mix of old and new names.
                std::string ca = WriteTempFile(texts[sslCertCA]);
                std::string cert = WriteTempFile(texts[sslCertificate]);
                std::string key = WriteTempFile(texts[sslPrivateKey]);
                data.CAFile = std::move(ca);
                data.CertFile = std::move(cert);
                data.KeyFile = std::move(key);
                Wipe(data.KeyPassword);
                data.KeyPassword = BuildKeyPassword(texts);
            }
        }
        WriteLog(Sender, "SSL data prepared!", 2, "SSL_Data");
    } catch (const std::exception& E) {
        WriteLogException(Sender, "Preparing SSL data", E, "SSL_Data");
    }
}

// An empty name, or one whose existence check fails, counts as missing.
bool SSLFilesExist() {
    TSSLData& data = SSLData();
    const std::lock_guard lock(data.Lock);
    for (const std::string* name : {&data.CAFile, &data.CertFile, &data.KeyFile}) {
        std::error_code ec;
        if (name->empty() || !std::filesystem::exists(*name, ec)) {
            return false;
        }
    }
    return true;
}

void InitSSLConnection(TsslConnection& TLS) noexcept {
    try {
        TSSLData& data = SSLData();
        // The check, the rewrite and the copy are one step, so that connections that find the
        // files gone at the same time write them once.
        const std::lock_guard lock(data.Lock);
        // When preparing fails, the names stay as they were (possibly empty), and loading them in
        // Accept then fails the handshake.
        if (!SSLFilesExist()) {
            PrepareSSLData(&TLS);
        }
        WriteLog(&TLS, "Initializing SSL connection...", 2, "SSL_Data");
        TLS.CertCAFile = data.CAFile;
        TLS.CertificateFile = data.CertFile;
        TLS.PrivateKeyFile = data.KeyFile;
        TLS.KeyPassword = data.KeyPassword;
        // Without peer verification, Accept sends no certificate request.
        TLS.VerifyCert = false;
        WriteLog(&TLS, "SSL connection initialized!", 2, "SSL_Data");
    } catch (const std::exception& E) {
        WriteLogException(&TLS, "Initializing SSL connection", E, "SSL_Data");
    }
}

void ClearTempFiles() noexcept {
    try {
        TSSLData& data = SSLData();
        const std::lock_guard lock(data.Lock);
        if (!data.TempFiles) {
            return;
        }
        WriteLog(nullptr, "Clearing temporary files...", 2, "SSL_Data");
        // A file that cannot be deleted is only logged; the list is reset anyway, so it is not
        // tried again.
        for (const std::string& path : *data.TempFiles) {
            std::error_code ec;
            if (!std::filesystem::remove(path, ec)) {
                WriteLog(nullptr, "Failed to delete temporary file: " + path, 1, "SSL_Data");
            }
        }
        data.TempFiles.reset();
        WriteLog(nullptr, "Temporary files cleared!", 2, "SSL_Data");
    } catch (const std::exception& E) {
        WriteLogException(nullptr, "Clearing temporary files", E, "SSL_Data");
    }
}

// Lets callers hold the lock over several of the calls below as one step; they may lock again
// because the mutex is recursive.
std::recursive_mutex& SSLDataLock() noexcept {
    return SSLData().Lock;
}

void InitSSLModule() noexcept {
    (void)SSLData();
}

// The temporary files go first, while their names are still recorded; then the names and the
// passphrase are cleared.
void DoneSSLModule() noexcept {
    ClearTempFiles();
    TSSLData& data = SSLData();
    const std::lock_guard lock(data.Lock);
    data.CAFile.clear();
    data.CertFile.clear();
    data.KeyFile.clear();
    Wipe(data.KeyPassword);
}

TSSLFileNames CurrentSSLFiles() {
    TSSLData& data = SSLData();
    const std::lock_guard lock(data.Lock);
    return {data.CAFile, data.CertFile, data.KeyFile};
}

std::vector<std::string> WrittenTempFiles() {
    TSSLData& data = SSLData();
    const std::lock_guard lock(data.Lock);
    // Returns a copy, which is empty when nothing has been written since the last clear.
    return data.TempFiles.value_or(std::vector<std::string>{});
}

void SetSSLTempFolder(std::string_view Folder) {
    TSSLData& data = SSLData();
    const std::lock_guard lock(data.Lock);
    data.TempFolder = std::string(Folder);
}

// ---------------------------------------------------------------------------------------------
// TsslConnection: OpenSSL over the caller's byte channel.

struct TsslConnection::TState {
    struct TCtxFree {
        void operator()(SSL_CTX* P) const noexcept { SSL_CTX_free(P); }
    };
    struct TSslFree {
        void operator()(SSL* P) const noexcept { SSL_free(P); }
    };
    // Declared before Ssl, so the session is destroyed before the context it was created from.
    std::unique_ptr<SSL_CTX, TCtxFree> Ctx;
    std::unique_ptr<SSL, TSslFree> Ssl; // owns the BIO over Raw
    // Not owned: the transport passed to Accept, which must outlive every later read and write.
    krx::platform::TTransport* Raw = nullptr;
    std::chrono::milliseconds Timeout{0}; // the wait of the read in progress
    bool Established = false;
};

namespace {

// The data pointer is set by Accept to the connection's TState.
TsslConnection::TState* StateOf(BIO* Bio) {
    return static_cast<TsslConnection::TState*>(BIO_get_data(Bio));
}

// Retry flags are cleared because the BIO blocks: every result is final. SendAll is all or
// nothing, so the result is Size or -1.
int RawWrite(BIO* Bio, const char* Data, int Size) {
    BIO_clear_retry_flags(Bio);
    if (Size <= 0) {
        return 0;
    }
    const std::string_view data(Data, static_cast<std::size_t>(Size));
    return StateOf(Bio)->Raw->SendAll(data) ? Size : -1;
}

int RawRead(BIO* Bio, char* Buffer, int Size) {
    BIO_clear_retry_flags(Bio);
    if (Size <= 0) {
        return 0;
    }
    TsslConnection::TState* st = StateOf(Bio);
    // Cleared first, so that the code read below comes from this receive only.
    st->Raw->ClearLastError();
    const std::size_t got = st->Raw->RecvSome(Buffer, static_cast<std::size_t>(Size), st->Timeout);
    if (got > 0) {
        return static_cast<int>(got);
    }
    // The peer's orderly close is the end of the stream; a time-out or an error is a failure.
    return st->Raw->LastError() == krx::platform::SocketClosedErrorCode() ? 0 : -1;
}

// Answers only flush, with success; every other control gets 0.
long RawCtrl(BIO*, int Cmd, long, void*) {
    return Cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int RawCreate(BIO* Bio) {
    BIO_set_init(Bio, 1);
    return 1;
}

// A blocking BIO over the connection's plain transport; its waits are the transport's.
const BIO_METHOD* RawMethod() {
    // Created once. If the creation fails, the method stays null, BIO_new then fails, and Accept
    // reports it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "krx transport");
        if (m != nullptr) {
            BIO_meth_set_write(m, RawWrite);
            BIO_meth_set_read(m, RawRead);
            BIO_meth_set_ctrl(m, RawCtrl);
            BIO_meth_set_create(m, RawCreate);
        }
        return m;
    }();
    return method;
}

// The passphrase for the encrypted key file: the object's KeyPassword, never asked for.
int KeyPasswordCallback(char* Buffer, int Size, int, void* UserData) {
    const auto* password = static_cast<const std::string*>(UserData);
    if (password == nullptr || Size <= 0) {
        return 0;
    }
    // Copies at most Size bytes with no terminator; the returned length tells OpenSSL where the
    // passphrase ends.
    const std::size_t length = std::min(password->size(), static_cast<std::size_t>(Size));
    std::memcpy(Buffer, password->data(), length);
    return static_cast<int>(length);
}

// The library's error queue as text, oldest first; emptied.
std::string TakeErrorQueue() {
    std::string text;
    // ERR_get_error returns 0 once the queue is empty, which ends the loop.
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) {
            text += "\r\n";
        }
        text += line;
    }
    return text;
}

} // namespace

TsslConnection::TsslConnection() : FState(std::make_unique<TState>()) {}

TsslConnection::~TsslConnection() {
    Wipe(KeyPassword);
}

// Always returns false, so callers can return its result directly.
bool TsslConnection::Fail(int Code, std::string Desc) {
    FLastError = Code;
    FLastErrorDesc = std::move(Desc);
    return false;
}

bool TsslConnection::Accept(krx::platform::TTransport& Raw, std::chrono::milliseconds Timeout) {
    FLastError = 0;
    FLastErrorDesc.clear();
    // Old entries are dropped so that every error text built below describes only this call.
    ERR_clear_error();
    TState& st = *FState;
    st.Raw = &Raw;
    st.Timeout = Timeout;
    // Each Accept replaces any earlier context, which frees it.
    st.Ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!st.Ctx) {
        return Fail(SSL_ERROR_SSL, TakeErrorQueue());
    }
    SSL_CTX* ctx = st.Ctx.get();
    // Set before the key is loaded, so the encrypted key is opened with the object's KeyPassword
    // instead of a prompt.
    SSL_CTX_set_default_passwd_cb(ctx, KeyPasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &KeyPassword);
    // Without peer verification the server sends no certificate request.
    SSL_CTX_set_verify(ctx, VerifyCert ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    // The CA file is loaded only when it is named; an empty name skips it.
    if (!CertCAFile.empty() &&
        SSL_CTX_load_verify_locations(ctx, CertCAFile.c_str(), nullptr) != 1) {
        return Fail(SSL_ERROR_SSL, TakeErrorQueue());
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, CertificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, PrivateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        return Fail(SSL_ERROR_SSL, TakeErrorQueue());
    }
    st.Ssl.reset(SSL_new(ctx));
    BIO* bio = st.Ssl ? BIO_new(RawMethod()) : nullptr;
    if (bio == nullptr) {
        return Fail(SSL_ERROR_SSL, TakeErrorQueue());
    }
    // One BIO serves both directions, and SSL_set_bio passes it to the session, which frees it.
    BIO_set_data(bio, &st);
    SSL_set_bio(st.Ssl.get(), bio, bio);
    const int result = SSL_accept(st.Ssl.get());
    if (result != 1) {
        const int code = SSL_get_error(st.Ssl.get(), result);
        std::string desc = TakeErrorQueue();
        if (desc.empty()) {
            // A failure with an empty queue came from the transport; its text is used, or a closed
            // connection is assumed when the transport has no error.
            desc = Raw.LastError() != 0 ? Raw.LastErrorText() : "The peer closed the connection";
        }
        return Fail(code, std::move(desc));
    }
    st.Established = true;
    return true;
}

std::size_t TsslConnection::RecvSome(char* Buffer, std::size_t Size,
                                     std::chrono::milliseconds Timeout) {
    TState& st = *FState;
    if (!st.Established || Size == 0) {
        return 0;
    }
    st.Timeout = Timeout;
    std::size_t got = 0;
    if (SSL_read_ex(st.Ssl.get(), Buffer, Size, &got) == 1) {
        return got;
    }
    const int code = SSL_get_error(st.Ssl.get(), 0);
    std::string desc = TakeErrorQueue();
    // Zero return is the peer's close notice; a system-call error with an empty queue is a
    // transport failure. Both report the transport's code, so the socket layer sees a time-out or
    // a close as it would on plain TCP.
    if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && desc.empty())) {
        // The close notice, a plain close, a time-out or a socket error: the transport's code
        // says which.
        const int raw =
            st.Raw->LastError() != 0 ? st.Raw->LastError() : krx::platform::SocketClosedErrorCode();
        Fail(raw, krx::platform::SocketErrorText(raw));
    } else {
        Fail(code, std::move(desc));
    }
    return 0;
}

bool TsslConnection::SendAll(std::string_view Data) {
    TState& st = *FState;
    if (!st.Established) {
        return Fail(SSL_ERROR_SSL, "No TLS connection");
    }
    if (Data.empty()) {
        return true;
    }
    st.Raw->ClearLastError();
    std::size_t written = 0;
    // Returns true only when every byte was written.
    if (SSL_write_ex(st.Ssl.get(), Data.data(), Data.size(), &written) == 1 &&
        written == Data.size()) {
        return true;
    }
    const int code = SSL_get_error(st.Ssl.get(), 0);
    std::string desc = TakeErrorQueue();
    // With an empty queue and a transport error, the transport's code and text describe the
    // failure.
    if (desc.empty() && st.Raw->LastError() != 0) {
        return Fail(st.Raw->LastError(), st.Raw->LastErrorText());
    }
    return Fail(code, std::move(desc));
}

void TsslConnection::Shutdown() noexcept {
    TState& st = *FState;
    if (st.Established) {
        // Cleared first, so every later read and write fails at once.
        st.Established = false;
        // One close notice; the peer's answer is not awaited.
        SSL_shutdown(st.Ssl.get());
        // Drops any entries the close notice left, so the next error text does not include them.
        ERR_clear_error();
    }
}
