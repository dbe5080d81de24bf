#pragma once

#include "support/ZRDateTime.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace logtest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TTempDir {
public:
    TTempDir() {
        std::random_device Random;
        for (;;) {
            FPath = fs::temp_directory_path() / ("krx-logging-" + std::to_string(Random()));
            if (fs::create_directory(FPath)) {
                break;
            }
        }
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    ~TTempDir() {
        std::error_code Error;
        fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, Error);
        fs::remove_all(FPath, Error);
    }
    [[nodiscard]] std::string operator/(std::string_view Name) const {
        return (FPath / Name).string();
    }
    [[nodiscard]] std::string Path() const { return FPath.string(); }

private:
    fs::path FPath;
};

inline std::string ReadFile(const std::string& Name) {
    std::ifstream File(Name, std::ios::binary);
    return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& Name, std::string_view Bytes) {
    std::ofstream File(Name, std::ios::binary | std::ios::trunc);
    File.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

// Replaces the program clock for one test; the system clock comes back at the end.
class TFixedClock {
public:
    explicit TFixedClock(TDateTime Value) : FValue(Value) {
        SetNowFunction([this] { return FValue.load(); });
    }
    TFixedClock(const TFixedClock&) = delete;
    TFixedClock& operator=(const TFixedClock&) = delete;
    ~TFixedClock() { SetNowFunction({}); }
    void Set(TDateTime Value) { FValue = Value; }

private:
    std::atomic<TDateTime> FValue;
};

// The time of the examples: 2024-01-31 12:34:56.789.
inline TDateTime ExampleTime() {
    return EncodeDateTime(2024, 1, 31, 12, 34, 56, 789);
}

// Polls Condition until it holds or the time limit passes (for the writer thread's batches).
inline bool WaitUntil(const std::function<bool()>& Condition,
                      std::chrono::milliseconds Limit = std::chrono::seconds(10)) {
    const auto End = std::chrono::steady_clock::now() + Limit;
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > End) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Replaces every occurrence of From in Text by To.
inline std::string ReplaceAll(std::string Text, std::string_view From, std::string_view To) {
    for (std::size_t Pos = Text.find(From); Pos != std::string::npos;
         Pos = Text.find(From, Pos + To.size())) {
        Text.replace(Pos, From.size(), To);
    }
    return Text;
}

} // namespace logtest

namespace logtest {

// The records of a trace file: what follows the byte-order mark and the version block.
inline std::string RecordsOf(const std::string& Content) {
    if (Content.empty()) {
        return {};
    }
    const std::string Label = "VersionInfo\\";
    const auto Start = Content.find(Label);
    const auto End = Content.find("\r\n", Start);
    if (Start == std::string::npos || End == std::string::npos) {
        return "<no version block>";
    }
    const auto Length =
        std::stoul(Content.substr(Start + Label.size(), End - Start - Label.size()));
    return Content.substr(End + 2 + Length);
}

} // namespace logtest
