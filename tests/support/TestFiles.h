/*
 * Gives tests a private scratch folder: TTestDir makes a uniquely named folder under the system
 * temporary folder when constructed and deletes it with its contents when destroyed. File and
 * Write build and fill paths inside that folder, and ReadWholeFile reads a file back as raw bytes.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

// A fresh folder under the system's temporary folder, removed with everything in it.
class TTestDir {
public:
    TTestDir() {
        static std::atomic<int> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // The steady-clock count and a process-wide counter together keep two folders made in the
        // same clock tick apart.
        FPath = std::filesystem::temp_directory_path() /
                ("krx_support_test_" + std::to_string(stamp) + "_" + std::to_string(++counter));
        std::filesystem::create_directories(FPath);
    }
    TTestDir(const TTestDir&) = delete;
    TTestDir& operator=(const TTestDir&) = delete;
    ~TTestDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(FPath, ec);
    }

    [[nodiscard]] const std::filesystem::path& Path() const { return FPath; }
    [[nodiscard]] std::string File(std::string_view Name) const { return (FPath / Name).string(); }

    // Writes Bytes as the whole content of the file Name; returns its path.
    std::string Write(std::string_view Name, std::string_view Bytes) const {
        const auto path = File(Name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
        return path;
    }

private:
    std::filesystem::path FPath;
};

inline std::string ReadWholeFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
