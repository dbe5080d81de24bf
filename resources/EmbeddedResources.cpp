/*
 * Finds a resource in the build-generated table by a linear scan, comparing names with ASCII-only
 * case folding, and returns a view over its bytes.
 */
#include "resources/EmbeddedResources.h"

namespace {

bool SameNameIgnoringCase(std::string_view A, std::string_view B) noexcept {
    if (A.size() != B.size()) {
        return false;
    }
    for (std::size_t i = 0; i < A.size(); ++i) {
        auto lower = [](char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; };
        if (lower(A[i]) != lower(B[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string_view FindEmbeddedResource(std::string_view Name) noexcept {
    for (std::size_t i = 0; i < KrxEmbeddedResourceCount; ++i) {
        const TEmbeddedResource& res = KrxEmbeddedResources[i];
        if (SameNameIgnoringCase(res.Name, Name)) {
            // The first matching entry wins; the view points into the table's static data.
            return {reinterpret_cast<const char*>(res.Data), res.Size};
        }
    }
    return {};
}
