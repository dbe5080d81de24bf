/*
 * Answers one JSON command of the sample plug-in. Run rejects zero bytes, parses with a nesting
 * limit, requires an object with a string "cmd", and dispatches to version, echo, digest, random
 * or sleep, each of which builds a reply object. Problems with the command are thrown as
 * ECommandError. RunSampleCommand turns them into {"ok":false,"error":...} replies, and does the
 * same for other standard exceptions under an "Internal error: " prefix; only bad_alloc escapes.
 * Field and IntegerField check the arguments, and the base64 and hex helpers carry binary data
 * through OpenSSL as text.
 */
#include "plugins/sample/SampleCommands.h"

#include "krx_version.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

using json = nlohmann::json;

// Limits of the commands; anything outside them is refused with an error reply.
constexpr std::int64_t MinRandomBytes = 1;
// At this limit a random reply carries 1024 bytes as 1368 base64 characters.
constexpr std::int64_t MaxRandomBytes = 1024;
constexpr std::int64_t MinSleepMs = 0;
// A sleep blocks the thread that runs the command for up to ten seconds.
constexpr std::int64_t MaxSleepMs = 10000;
// Nesting beyond this is refused before the reply is built: printing a tree recurses once per
// level, and the plug-in runs inside the host's process.
constexpr int MaxNesting = 256;

// A problem with the command itself; its text goes into the error reply.
class ECommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown from inside the parser callback to stop parsing at once; Run catches it straight away and
// rethrows it as an ECommandError.
struct ETooDeep {};

std::string Base64Encode(std::string_view Bytes) {
    // Four characters for every started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8
    // characters, the last one a padding sign.
    std::string out(4 * ((Bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(Bytes.data()),
                                  static_cast<int>(Bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> Base64Decode(std::string_view Text) {
    // Only padded base64 is accepted; text whose length is not a multiple of four is refused
    // before OpenSSL sees it.
    if (Text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                        &EVP_ENCODE_CTX_free);
    if (!ctx) {
        throw std::runtime_error("EVP_ENCODE_CTX_new failed");
    }
    // Room for three bytes per four characters plus three spare, so 8 characters get 9 bytes; the
    // final resize cuts the buffer to what was decoded.
    std::string out(Text.size() / 4 * 3 + 3, '\0');
    EVP_DecodeInit(ctx.get());
    int written = 0;
    if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                         reinterpret_cast<const unsigned char*>(Text.data()),
                         static_cast<int>(Text.size())) < 0) {
        return std::nullopt;
    }
    int tail = 0;
    if (EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &tail) <
        0) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

std::string ToHex(const unsigned char* Bytes, std::size_t Size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(Size * 2);
    for (std::size_t i = 0; i < Size; ++i) {
        out += digits[Bytes[i] >> 4];
        out += digits[Bytes[i] & 0x0F];
    }
    return out;
}

const json& Field(const json& Command, const char* Name) {
    const auto it = Command.find(Name);
    if (it == Command.end()) {
        throw ECommandError(std::string("Missing \"") + Name + "\"");
    }
    return *it;
}

std::int64_t IntegerField(const json& Command, const char* Name, std::int64_t Min,
                          std::int64_t Max) {
    const json& value = Field(Command, Name);
    const std::string range = std::to_string(Min) + " to " + std::to_string(Max);
    // Floats such as 3.0 and strings such as "3" are refused here, so the range checks below only
    // see integers.
    if (!value.is_number_integer()) {
        throw ECommandError(std::string("\"") + Name + "\" must be an integer from " + range);
    }
    // Unsigned values above the signed range compare as out of range, not as negative.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(Max)) {
        throw ECommandError(std::string("\"") + Name + "\" must be from " + range);
    }
    // For example, "bytes": -5 gives n = -5, below the minimum of 1, and "bytes": 2000 is above
    // 1024; both are refused.
    const auto n = value.get<std::int64_t>();
    if (n < Min || n > Max) {
        throw ECommandError(std::string("\"") + Name + "\" must be from " + range);
    }
    return n;
}

json Digest(const json& Command) {
    const json& alg = Field(Command, "alg");
    const EVP_MD* md = nullptr;
    // A json value compared with a string literal is equal only when it holds that string, so a
    // non-string "alg" also ends in the error below.
    if (alg == "sha256") {
        md = EVP_sha256();
    } else if (alg == "sha384") {
        md = EVP_sha384();
    } else if (alg == "sha512") {
        md = EVP_sha512();
    } else {
        throw ECommandError("\"alg\" must be sha256, sha384 or sha512");
    }
    const json& data = Field(Command, "data");
    if (!data.is_string()) {
        throw ECommandError("\"data\" must be a base64 string");
    }
    const auto bytes = Base64Decode(data.get_ref<const std::string&>());
    if (!bytes) {
        throw ECommandError("\"data\" is not valid base64");
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes->data(), bytes->size(), out, &size, md, nullptr) != 1) {
        throw std::runtime_error("EVP_Digest failed");
    }
    return {{"ok", true}, {"digest", ToHex(out, size)}};
}

json Random(const json& Command) {
    const auto count = IntegerField(Command, "bytes", MinRandomBytes, MaxRandomBytes);
    // count lies between 1 and 1024 here, so the conversions to size_t and int keep its value.
    std::string bytes(static_cast<std::size_t>(count), '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    return {{"ok", true}, {"data", Base64Encode(bytes)}};
}

json Run(std::string_view Text) {
    // The JSON reader would take a zero byte for the end of the text and ignore what follows.
    if (Text.find('\0') != std::string_view::npos) {
        throw ECommandError("Command contains a zero byte");
    }
    json command;
    try {
        // With exceptions turned off, malformed text yields a discarded value, which is checked
        // below, instead of a throw. The callback sees each element's depth, so deeply nested
        // arrays are stopped as soon as the depth passes 256, without building the rest.
        command = json::parse(
            Text.begin(), Text.end(),
            [](int Depth, json::parse_event_t, json&) {
                if (Depth > MaxNesting) {
                    throw ETooDeep{};
                }
                return true;
            },
            false);
    } catch (const ETooDeep&) {
        throw ECommandError("Command is nested too deeply");
    }
    if (command.is_discarded()) {
        throw ECommandError("Command is not valid JSON");
    }
    if (!command.is_object()) {
        throw ECommandError("Command must be a JSON object");
    }
    const json& cmd = Field(command, "cmd");
    if (!cmd.is_string()) {
        throw ECommandError("\"cmd\" must be a string");
    }
    const auto& name = cmd.get_ref<const std::string&>();
    if (name == "version") {
        return {{"ok", true}, {"version", KRX_VERSION_TEXT}};
    }
    if (name == "echo") {
        // The echoed "data" may be any JSON value and is returned unchanged, but it must be
        // present.
        return {{"ok", true}, {"data", Field(command, "data")}};
    }
    if (name == "digest") {
        return Digest(command);
    }
    if (name == "random") {
        return Random(command);
    }
    if (name == "sleep") {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(IntegerField(command, "ms", MinSleepMs, MaxSleepMs)));
        return {{"ok", true}};
    }
    throw ECommandError("Unknown command: " + name);
}

std::string Dump(const json& Reply) {
    // Compact one-line output that keeps UTF-8 as it is; invalid UTF-8 in a string, such as an
    // exception text, becomes U+FFFD instead of throwing.
    return Reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

std::string RunSampleCommand(std::string_view Command, bool& Ok) {
    // Cleared first, so every path except the successful one leaves Ok false.
    Ok = false;
    try {
        std::string reply = Dump(Run(Command));
        Ok = true;
        return reply;
    } catch (const ECommandError& e) {
        return Dump({{"ok", false}, {"error", e.what()}});
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // Library failures such as "EVP_Digest failed" land here and are still answered with an
        // error reply.
        return Dump({{"ok", false}, {"error", std::string("Internal error: ") + e.what()}});
    }
}
