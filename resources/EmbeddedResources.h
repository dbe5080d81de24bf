#pragma once

#include <cstddef>
#include <string_view>

// One block of data built into the program file, found by its resource name.
struct TEmbeddedResource {
    const char* Name;
    const unsigned char* Data;
    std::size_t Size;
};

// The table the build generates from resources/CMakeLists.txt.
extern const TEmbeddedResource KrxEmbeddedResources[];
extern const std::size_t KrxEmbeddedResourceCount;

// The whole content of the resource of that name, matched without regard to ASCII letter
// case; an empty view when the program has no such resource.
[[nodiscard]] std::string_view FindEmbeddedResource(std::string_view Name) noexcept;
