// The sample plug-in called directly through the loader, the way the host calls it.

#include "krx_version.h"
#include "tests/host/PluginLibrary.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

// Drives the sample plug-in's execute entry point the way a host does, with two calls per command:
// a size query that runs the command and reports the reply length, then a fetch into a buffer of
// exactly that length. Run wraps this protocol, and RunOk adds serialising the command, parsing
// the reply and checking "ok". The tests build commands as JSON and check version, echo, digest
// and random replies, error replies with status 1, negative status for malformed calls, that the
// fetch does not rerun the command, and that concurrent threads each receive their own replies.
// TCall holds the status and raw reply text of one exchange.
struct TCall {
    std::int32_t Status = 0;
    std::string Reply;
};

class SamplePlugin : public ::testing::Test {
protected:
    // A size query, then a fetch into a buffer of exactly the queried size.
    TCall Run(const std::string& Command) const {
        // The command length passed to the plug-in counts the terminating zero byte, so for the
        // text {} commandSize is 3.
        const auto execute = FLibrary.ExecuteEx();
        const auto commandSize = static_cast<std::int32_t>(Command.size() + 1);
        std::int32_t size = 0;
        TCall call;
        call.Status = execute(Command.c_str(), commandSize, nullptr, &size, WS_MODE_SIZE_QUERY);
        // A negative status from the size query means the call itself was refused, so Reply stays
        // empty and no fetch is attempted.
        if (call.Status < 0) {
            return call;
        }
        EXPECT_GT(size, 0) << Command;
        // Reply holds exactly size bytes. The sleep test compares such a buffer with the bare JSON
        // text, which shows that the queried size does not count a terminating zero.
        call.Reply.assign(static_cast<std::size_t>(size), '\0');
        // fetchSize is a separate in/out copy, so the check below can see whether the fetch
        // reports a different length than the query did.
        std::int32_t fetchSize = size;
        call.Status =
            execute(Command.c_str(), commandSize, call.Reply.data(), &fetchSize, WS_MODE_FETCH);
        EXPECT_EQ(fetchSize, size) << Command;
        return call;
    }

    // dump() sends compact JSON text. value("ok", false) makes a reply without the key count as a
    // failure, and a reply that is not JSON makes json::parse throw, which fails the test.
    json RunOk(const json& Command) const {
        const TCall call = Run(Command.dump());
        EXPECT_EQ(call.Status, 0) << call.Reply;
        json reply = json::parse(call.Reply);
        EXPECT_EQ(reply.value("ok", false), true) << call.Reply;
        return reply;
    }

    // gtest builds a new fixture for each test, so each test loads the library from
    // SamplePluginPath and takes its execute pointer from it.
    TPluginLibrary FLibrary{SamplePluginPath};
};

// The output is sized at four characters for each started group of three bytes: 1 or 3 bytes give
// 4 characters, and 4 bytes give 8.
std::string Base64(std::string_view Bytes) {
    std::string out(4 * ((Bytes.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(Bytes.data()),
                    static_cast<int>(Bytes.size()));
    return out;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so its result is always a multiple of
// three. The trailing '=' characters are therefore subtracted: a four-character text ending in
// "==" yields 3, minus 2, which is 1.
std::size_t DecodedLength(const std::string& Base64Text) {
    // Decoding yields at most three bytes per four characters, so the input's length is ample room
    // for the output.
    std::string out(Base64Text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(Base64Text.data()),
                                  static_cast<int>(Base64Text.size()));
    std::size_t padding = 0;
    for (auto it = Base64Text.rbegin(); it != Base64Text.rend() && *it == '='; ++it) {
        ++padding;
    }
    return static_cast<std::size_t>(n) - padding;
}

TEST_F(SamplePlugin, ExportsAllFourEntryPoints) {
    // Each name in WS_EXPORT_NAMES must resolve to a non-null symbol in the loaded library.
    for (const char* name : WS_EXPORT_NAMES) {
        EXPECT_NE(FLibrary.Export<void*>(name), nullptr) << name;
    }
}

TEST_F(SamplePlugin, VersionIsTheEmbeddedFileVersion) {
    // The version in the reply and the version embedded in the built file must both equal the
    // compile-time KRX_VERSION_TEXT.
    EXPECT_EQ(RunOk({{"cmd", "version"}})["version"], KRX_VERSION_TEXT);
    EXPECT_EQ(krx::platform::EmbeddedFileVersion(SamplePluginPath), KRX_VERSION_TEXT);
}

TEST_F(SamplePlugin, EchoReturnsAnyJsonValueUnchanged) {
    // The values cover deep nesting, an escaped zero character inside a string, quotes with
    // non-ASCII text, an empty array, a negative fraction and null. Each must come back equal as a
    // JSON value.
    const json values[] = {
        json::parse(R"({"a":[1,2,{"b":null,"c":"\u0000x"}],"d":{"e":{"f":[true,false]}}})"),
        "text with \"quotes\" and кириллица",
        json::array(),
        -12.5,
        nullptr,
    };
    for (const json& value : values) {
        EXPECT_EQ(RunOk({{"cmd", "echo"}, {"data", value}})["data"], value) << value.dump();
    }
}

TEST_F(SamplePlugin, DigestsMatchKnownVectors) {
    struct TCase {
        const char* Alg;
        std::string Data;
        const char* Hex;
    };
    // Data is sent base64-encoded and the digest is compared as lowercase hex text. The empty
    // string checks a zero-length input.
    const TCase cases[] = {
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha384", "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
         "34c825a7"},
        {"sha512", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        // Binary data with zero bytes goes through base64 unchanged.
        {"sha256", std::string("\0\0\0", 3),
         "709e80c88487a2411e1ee4dfb9f22a861492d20c4765150c0c794abd70f8147c"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(RunOk({{"cmd", "digest"}, {"alg", c.Alg}, {"data", Base64(c.Data)}})["digest"],
                  c.Hex)
            << c.Alg;
    }
}

TEST_F(SamplePlugin, RandomDeliversTheRequestedNumberOfFreshBytes) {
    // Lengths 1, 2 and 3 produce two, one and no '=' characters, so each padding case of
    // DecodedLength is exercised. 1024 is the largest count the plug-in accepts.
    for (const int n : {1, 2, 3, 32, 1024}) {
        const std::string data = RunOk({{"cmd", "random"}, {"bytes", n}})["data"];
        EXPECT_EQ(DecodedLength(data), static_cast<std::size_t>(n));
    }
    // Two 32-byte draws must differ, which shows the bytes are freshly generated rather than
    // fixed.
    EXPECT_NE(RunOk({{"cmd", "random"}, {"bytes", 32}})["data"],
              RunOk({{"cmd", "random"}, {"bytes", 32}})["data"]);
}

TEST_F(SamplePlugin, BadCommandsGetAnErrorReplyWithANonNegativeStatus) {
    struct TCase {
        std::string Command;
        std::string Error;
    };
    // The zero-byte case is 19 characters: the version command, an embedded zero, then 'x'. Run
    // passes the whole length, so bytes follow the zero. The final case checks that deep nesting
    // is rejected with an error reply.
    const TCase cases[] = {
        {"", "not valid JSON"},
        {"{\"cmd\":", "not valid JSON"},
        {std::string("{\"cmd\":\"version\"}\0x", 19), "zero byte"},
        {R"(["version"])", "must be a JSON object"},
        {R"({"data":1})", "Missing \"cmd\""},
        {R"({"cmd":7})", "\"cmd\" must be a string"},
        {R"({"cmd":"sign"})", "Unknown command: sign"},
        {R"({"cmd":"echo"})", "Missing \"data\""},
        {R"({"cmd":"digest","alg":"md5","data":""})", "\"alg\" must be"},
        {R"({"cmd":"digest","alg":"sha256","data":"YWJ"})", "not valid base64"},
        {R"({"cmd":"digest","alg":"sha256","data":"!!!!"})", "not valid base64"},
        {R"({"cmd":"digest","alg":"sha256","data":5})", "base64 string"},
        {R"({"cmd":"random","bytes":0})", "from 1 to 1024"},
        {R"({"cmd":"random","bytes":1025})", "from 1 to 1024"},
        {R"({"cmd":"random","bytes":18446744073709551615})", "from 1 to 1024"},
        {R"({"cmd":"random","bytes":"8"})", "integer"},
        {R"({"cmd":"random","bytes":8.5})", "integer"},
        {R"({"cmd":"sleep","ms":-1})", "from 0 to 10000"},
        {R"({"cmd":"sleep","ms":10001})", "from 0 to 10000"},
        {std::string(100000, '[') + std::string(100000, ']'), "nested too deeply"},
    };
    for (const TCase& c : cases) {
        const TCall call = Run(c.Command);
        // Status 1 means the command was read but rejected with a JSON error reply. Only 60
        // characters are printed, which keeps the 200000-character nesting case readable.
        EXPECT_EQ(call.Status, 1) << c.Command.substr(0, 60);
        // With exceptions disabled, bad JSON yields a discarded value, which the is_object
        // assertion then reports instead of the test throwing.
        const json reply = json::parse(call.Reply, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << call.Reply;
        EXPECT_EQ(reply["ok"], false);
        EXPECT_NE(reply.value("error", "").find(c.Error), std::string::npos)
            << c.Command.substr(0, 60) << " -> " << call.Reply;
    }
}

TEST_F(SamplePlugin, WrongCallsFailWithANegativeStatus) {
    const auto execute = FLibrary.ExecuteEx();
    const std::string command = R"({"cmd":"version"})";
    const auto size = static_cast<std::int32_t>(command.size() + 1);
    std::int32_t replySize = 0;
    char buffer[4] = {};
    std::int32_t small = sizeof buffer;

    // Modes 0 and 3 are neither the size query nor the fetch, so both calls must be refused.
    EXPECT_LT(execute(command.c_str(), size, nullptr, &replySize, 0), 0);
    EXPECT_LT(execute(command.c_str(), size, nullptr, &replySize, 3), 0);
    // The next calls pass a null size pointer, a null command, a zero command length and, as a
    // fetch, a null buffer. Each must return a negative status.
    EXPECT_LT(execute(command.c_str(), size, nullptr, nullptr, WS_MODE_SIZE_QUERY), 0);
    EXPECT_LT(execute(nullptr, size, nullptr, &replySize, WS_MODE_SIZE_QUERY), 0);
    EXPECT_LT(execute(command.c_str(), 0, nullptr, &replySize, WS_MODE_SIZE_QUERY), 0);
    EXPECT_LT(execute(command.c_str(), size, nullptr, &replySize, WS_MODE_FETCH), 0);
    // A buffer smaller than the reply is refused untouched.
    ASSERT_EQ(execute(command.c_str(), size, nullptr, &replySize, WS_MODE_SIZE_QUERY), 0);
    // small is 4, fewer bytes than the version reply needs, so the fetch must be refused.
    EXPECT_LT(execute(command.c_str(), size, buffer, &small, WS_MODE_FETCH), 0);
    // The buffer is compared byte for byte with its zero fill, which proves nothing was written
    // into it.
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(4, '\0'));
}

// Timing shows where the work happens: the 300 ms sleep is paid during the size query, and the
// fetch must return the stored reply in under 250 ms instead of sleeping again.
TEST_F(SamplePlugin, ACommandRunsOncePerSizeQueryAndFetch) {
    const auto execute = FLibrary.ExecuteEx();
    const std::string command = R"({"cmd":"sleep","ms":300})";
    const auto size = static_cast<std::int32_t>(command.size() + 1);
    using Clock = std::chrono::steady_clock;

    std::int32_t replySize = 0;
    auto start = Clock::now();
    ASSERT_EQ(execute(command.c_str(), size, nullptr, &replySize, WS_MODE_SIZE_QUERY), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

    std::string reply(static_cast<std::size_t>(replySize), '\0');
    start = Clock::now();
    // replySize, filled in by the query, is also the buffer length given to the fetch.
    ASSERT_EQ(execute(command.c_str(), size, reply.data(), &replySize, WS_MODE_FETCH), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(reply, R"({"ok":true})");
}

TEST_F(SamplePlugin, ManyThreadsGetTheirOwnReplies) {
    // 8 threads times 40 rounds times 2 commands gives 640 exchanges through the shared library.
    constexpr int Threads = 8;
    constexpr int Rounds = 40;
    // Every thread increments this one counter, so it is atomic. It is read once, after all
    // threads have joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < Rounds; ++i) {
                // Random lengths differ per thread: a reply fetched by the wrong thread, or
                // computed anew at the fetch, shows as a wrong length or a failed fetch.
                const int bytes = 1 + (t * 97 + i * 13) % 1024;
                // For example, t = 1 and i = 2 give 1 + (97 + 26) % 1024 = 124 bytes. Counts
                // always lie between 1 and 1024.
                const TCall random = Run(json{{"cmd", "random"}, {"bytes", bytes}}.dump());
                const json echoData = {{"thread", t}, {"round", i}};
                const TCall echo = Run(json{{"cmd", "echo"}, {"data", echoData}}.dump());
                // The random reply must decode to exactly this thread's count, and the echo must
                // return this thread's own tag.
                const bool ok = random.Status == 0 &&
                                DecodedLength(json::parse(random.Reply)["data"]) ==
                                    static_cast<std::size_t>(bytes) &&
                                echo.Status == 0 && json::parse(echo.Reply)["data"] == echoData;
                if (!ok) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
