#pragma once

#include "platform/Socket.h"
#include "support/ZRObject.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The three pieces of TLS material, in the order they are loaded and written.
enum TsslResource : std::uint8_t { sslCertCA, sslCertificate, sslPrivateKey };

inline constexpr std::array<std::string_view, 3> SSLResourceNames = {
    "SSL_CertCA", "SSL_Certificate", "SSL_PrivateKey"};

// One character of the key's passphrase: a position in one of the loaded texts.
struct TKeyPasswordChar {
    TsslResource Resource;
    std::size_t Position;
};

// TLS material named in the settings file (section "TLS", keys "CAFile", "CertFile", "KeyFile",
// "KeyPassword"). Empty CertFile or KeyFile (the default) means the built-in material.
struct TTLSSettings {
    std::string CAFile;
    std::string CertFile;
    std::string KeyFile;
    std::string KeyPassword;

    [[nodiscard]] bool UsesOwnMaterial() const noexcept {
        return !CertFile.empty() && !KeyFile.empty();
    }
};

// Reads the section "TLS" of the settings file; missing keys stay empty.
[[nodiscard]] TTLSSettings LoadTLSSettings(std::string_view IniFileName);
// Takes effect at the next PrepareSSLData; the main thread calls it before starting servers.
void SetTLSSettings(const TTLSSettings& Settings);

// The TLS object of one HTTPS connection: InitSSLConnection gives it the material, Accept runs
// the server handshake over the connection's plain transport. Each connection owns its own.
class TsslConnection : public TObject {
public:
    TsslConnection();
    TsslConnection(const TsslConnection&) = delete;
    TsslConnection& operator=(const TsslConnection&) = delete;
    ~TsslConnection() override;

    [[nodiscard]] const char* ClassName() const noexcept override { return "TsslConnection"; }

    // Set by InitSSLConnection before the handshake.
    std::string CertCAFile;
    std::string CertificateFile;
    std::string PrivateKeyFile;
    std::string KeyPassword;
    bool VerifyCert = true;

    // The server side of the handshake over Raw, which must outlive this object; every wait
    // for the peer is limited to Timeout. True when the handshake succeeded and LastError is 0.
    bool Accept(krx::platform::TTransport& Raw, std::chrono::milliseconds Timeout);
    // After a successful Accept: up to Size decrypted bytes, waiting at most Timeout for each
    // piece the peer sends; 0 when nothing came (time-out, the peer's close, an error).
    std::size_t RecvSome(char* Buffer, std::size_t Size, std::chrono::milliseconds Timeout);
    // Encrypts and sends all of Data.
    bool SendAll(std::string_view Data);
    // Sends the TLS close notice; the connection is over afterwards.
    void Shutdown() noexcept;

    // The TLS layer's code of the last failure (0 = none) and its description. After a failed
    // read or send the plain transport's error code is used when the TLS layer has none.
    [[nodiscard]] int LastError() const noexcept { return FLastError; }
    [[nodiscard]] const std::string& LastErrorDesc() const noexcept { return FLastErrorDesc; }

    struct TState; // the OpenSSL objects, private to U_InitSSL.cpp

private:
    std::unique_ptr<TState> FState;
    int FLastError = 0;
    std::string FLastErrorDesc;

    bool Fail(int Code, std::string Desc);
};

// The whole content of the program's resource of that name (letter case ignored); empty when
// the program has none.
[[nodiscard]] std::string LoadResourceText(std::string_view Name);

// Writes Text to a new file "TMP" + five digits + ".tmp" in the temporary folder, created
// exclusively and readable by its owner only, lists it in TempFiles and returns its full path.
// Throws when no name is free or the folder cannot be written.
std::string WriteTempFile(std::string_view Text);

// The passphrase built from the key table and the three loaded texts (in TsslResource order).
[[nodiscard]] std::string BuildKeyPassword(const std::array<std::string, 3>& Texts);
[[nodiscard]] const std::array<TKeyPasswordChar, 9>& KeyPasswordTable() noexcept;

// Writes the material to three new temporary files (or takes the configured files) and sets
// CAFile, CertFile, KeyFile and KeyPassword. Never throws; Sender only goes to the log.
void PrepareSSLData(const TObject* Sender) noexcept;
// All three file names are set and all three files exist.
[[nodiscard]] bool SSLFilesExist();
// Gives TLS the current material (preparing it first when a file is missing); never throws.
void InitSSLConnection(TsslConnection& TLS) noexcept;
// Deletes every temporary file written so far; run at module end.
void ClearTempFiles() noexcept;

// Guards CAFile, CertFile, KeyFile, KeyPassword and TempFiles; reentrant.
[[nodiscard]] std::recursive_mutex& SSLDataLock() noexcept;

// Module start and end of the TLS material: start creates nothing visible; end deletes the
// temporary files and empties the four values.
void InitSSLModule() noexcept;
void DoneSSLModule() noexcept;

// The file names currently in use and every temporary file written (copies, taken under the
// lock) for the status and for tests; the passphrase is never handed out.
struct TSSLFileNames {
    std::string CAFile;
    std::string CertFile;
    std::string KeyFile;
};
[[nodiscard]] TSSLFileNames CurrentSSLFiles();
[[nodiscard]] std::vector<std::string> WrittenTempFiles();

// Where the temporary files go: empty (the default) is the system's temporary folder ("%Temp%").
void SetSSLTempFolder(std::string_view Folder);
