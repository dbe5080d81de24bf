#pragma once

#include "platform/Platform.h"
#include "plugins/KRXPluginInterface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

// Where the build puts the plug-in libraries the tests load.
inline const std::string TestPluginsDir = KRX_TEST_PLUGINS_DIR;
inline const std::string SamplePluginPath = KRX_SAMPLE_PLUGIN;

// The test double with the given fault.
inline std::string TestPlugin(std::string_view Fault) {
    return TestPluginsDir + "/" + std::string(Fault) + "/libnpKRXPlugin.so";
}

// A plug-in library opened by the test itself through the real loader: to call it directly, or
// to keep it in memory and read a test double's journal after the host has released it.
class TPluginLibrary {
public:
    explicit TPluginLibrary(const std::string& Path) : FHandle(krx::platform::LoadModule(Path)) {
        if (FHandle == nullptr) {
            ADD_FAILURE() << "cannot load " << Path << ": " << krx::platform::LastLoaderError();
        }
    }
    TPluginLibrary(const TPluginLibrary&) = delete;
    TPluginLibrary& operator=(const TPluginLibrary&) = delete;
    ~TPluginLibrary() {
        if (FHandle != nullptr) {
            krx::platform::FreeModule(FHandle);
        }
    }

    template <typename T> [[nodiscard]] T Export(std::string_view Name) const {
        return reinterpret_cast<T>(krx::platform::ModuleExport(FHandle, Name));
    }

    [[nodiscard]] TWS_ExecuteEx ExecuteEx() const { return Export<TWS_ExecuteEx>("WS_ExecuteEx"); }

    // The journal of a test double.
    [[nodiscard]] std::string Journal() const {
        using TRead = std::int32_t (*)(char*, std::int32_t);
        const auto read = Export<TRead>("TD_ReadJournal");
        if (read == nullptr) {
            ADD_FAILURE() << "no journal in this library";
            return {};
        }
        std::string text(static_cast<std::size_t>(read(nullptr, 0)), '\0');
        read(text.data(), static_cast<std::int32_t>(text.size()));
        return text;
    }
    void ClearJournal() const {
        if (const auto clear = Export<void (*)()>("TD_ClearJournal")) {
            clear();
        }
    }

private:
    krx::platform::TModuleHandle FHandle;
};
