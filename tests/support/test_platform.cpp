#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

TEST(Platform, ProcessAndThreadIdentities) {
    EXPECT_GT(krx::platform::CurrentProcessId(), 0U);
    const auto mainThread = krx::platform::CurrentThreadId();
    std::atomic<std::uint64_t> other{0};
    std::thread t([&] { other = krx::platform::CurrentThreadId(); });
    t.join();
    EXPECT_NE(other.load(), 0U);
    EXPECT_NE(other.load(), mainThread);
    // The main thread's kernel ID is the process ID.
    EXPECT_EQ(mainThread, krx::platform::CurrentProcessId());
}

TEST(Platform, ExecutableHandleAndLoadAddress) {
    EXPECT_NE(krx::platform::ExecutableHandle(), nullptr);
    EXPECT_EQ(krx::platform::ModulePath(krx::platform::ExecutableHandle()),
              krx::platform::ExecutablePath());
    EXPECT_NE(krx::platform::ExecutableLoadAddress(), 0U);
    EXPECT_EQ(krx::platform::OwnModulePath(), krx::platform::ExecutablePath());
}

TEST(Platform, ModuleCallsReportFailures) {
    EXPECT_EQ(krx::platform::LoadModule("/no/such/lib.so"), nullptr);
    EXPECT_NE(krx::platform::LastLoaderError().find("/no/such/lib.so"), std::string::npos);
    const std::string lib =
        (std::filesystem::path(krx::platform::ExecutablePath()).parent_path() / "libkrxlm_three.so")
            .string();
    auto* handle = krx::platform::LoadModule(lib);
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(krx::platform::ModuleExport(handle, "WS_Execute"), nullptr);
    EXPECT_EQ(krx::platform::ModuleExport(handle, "WS_ExecuteEx"), nullptr);
    EXPECT_EQ(krx::platform::ModulePath(handle), lib);
    EXPECT_TRUE(krx::platform::FreeModule(handle));
    EXPECT_FALSE(krx::platform::FreeModule(nullptr));
}

TEST(Platform, EmbeddedVersionOnlyInOurBinaries) {
    EXPECT_FALSE(krx::platform::EmbeddedFileVersion(krx::platform::ExecutablePath()).empty());
    EXPECT_EQ(krx::platform::EmbeddedFileVersion("/no/such/file"), "");
}

TEST(Platform, SearchFoldersStartWithTheProgramFolder) {
    const auto folders = krx::platform::FileSearchFolders();
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.front(),
              std::filesystem::path(krx::platform::ExecutablePath()).parent_path().string());
}

} // namespace
