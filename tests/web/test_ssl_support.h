#pragma once

// Helpers of the TLS tests: a private temporary folder, the host log read back, whole files.

#include "logging/U_LogFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace ssltest {

inline std::string ReadFileBytes(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFileBytes(const std::filesystem::path& Path, std::string_view Bytes) {
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

inline std::size_t CountOf(std::string_view Text, std::string_view Part) {
    std::size_t count = 0;
    for (auto pos = Text.find(Part); pos != std::string_view::npos;
         pos = Text.find(Part, pos + Part.size())) {
        ++count;
    }
    return count;
}

// A new empty folder under the system's temporary folder, removed with everything in it.
class TTestFolder {
public:
    TTestFolder() {
        std::random_device random;
        for (;;) {
            FPath = std::filesystem::temp_directory_path() /
                    ("krx-ssl-test-" + std::to_string(random()) + std::to_string(random()));
            if (std::filesystem::create_directory(FPath)) {
                break;
            }
        }
    }
    TTestFolder(const TTestFolder&) = delete;
    TTestFolder& operator=(const TTestFolder&) = delete;
    ~TTestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    [[nodiscard]] const std::filesystem::path& Path() const noexcept { return FPath; }
    [[nodiscard]] std::string Str() const { return FPath.string(); }

private:
    std::filesystem::path FPath;
};

// The host log written to a file of its own for the life of the object.
class THostLogCapture {
public:
    explicit THostLogCapture(const std::filesystem::path& Folder) : FFile(Folder / "host.log") {
        CreateHostLog(FFile.string());
        // Tests skip their log checks without a log: one that did not start must fail here.
        EXPECT_TRUE(HostLogIsActive()) << FFile;
    }
    THostLogCapture(const THostLogCapture&) = delete;
    THostLogCapture& operator=(const THostLogCapture&) = delete;
    ~THostLogCapture() { DestroyHostLog(); }

    [[nodiscard]] bool Active() const { return HostLogIsActive(); }
    [[nodiscard]] std::string Text() const {
        const std::string current = HostLogCurrentFileName();
        return ReadFileBytes(current.empty() ? FFile.string() : current);
    }
    [[nodiscard]] std::size_t Count(std::string_view Part) const { return CountOf(Text(), Part); }

private:
    std::filesystem::path FFile;
};

} // namespace ssltest
