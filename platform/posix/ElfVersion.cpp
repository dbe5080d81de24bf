// Reads the version record our build embeds in its binaries: an ELF section ".krx_version"
// holding "KRXFileVersion=<version>".

#include "platform/Platform.h"

#include <bit>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <string>
#include <vector>

namespace krx::platform {

namespace {

// The section name searched for and the prefix its text must start with; the version is whatever
// follows the prefix.
constexpr std::string_view VersionSection = ".krx_version";
constexpr std::string_view VersionKey = "KRXFileVersion=";
// A version record is a short text; anything larger is not ours.
constexpr std::uint64_t MaxSectionSize = 4096;
// The section-name string table is read whole; this caps that read at 1 MiB.
constexpr std::uint64_t MaxSectionNames = 1 << 20;

// Reads exactly Size bytes at Offset and refuses any range past FileSize. The test is written as
// Size > FileSize - Offset so that Offset + Size cannot overflow. clear() resets an earlier
// end-of-file so that the seek works.
bool ReadAt(std::ifstream& In, std::uint64_t Offset, void* Buffer, std::uint64_t Size,
            std::uint64_t FileSize) {
    if (Offset > FileSize || Size > FileSize - Offset) {
        return false;
    }
    In.clear();
    In.seekg(static_cast<std::streamoff>(Offset));
    In.read(static_cast<char*>(Buffer), static_cast<std::streamsize>(Size));
    return static_cast<std::uint64_t>(In.gcount()) == Size;
}

// Ehdr and Shdr are the 32- or 64-bit ELF header types. All section headers are read in one block,
// then the name table they index, then the first section named .krx_version. Any inconsistency
// gives an empty string rather than an error.
template <typename Ehdr, typename Shdr>
std::string ReadVersion(std::ifstream& In, std::uint64_t FileSize) {
    Ehdr header{};
    if (!ReadAt(In, 0, &header, sizeof header, FileSize) || header.e_shoff == 0 ||
        header.e_shentsize != sizeof(Shdr) || header.e_shstrndx == SHN_UNDEF ||
        header.e_shstrndx >= header.e_shnum) {
        return {};
    }
    std::vector<Shdr> sections(header.e_shnum);
    if (!ReadAt(In, header.e_shoff, sections.data(),
                static_cast<std::uint64_t>(sizeof(Shdr)) * header.e_shnum, FileSize)) {
        return {};
    }
    const Shdr& namesHeader = sections[header.e_shstrndx];
    if (namesHeader.sh_size == 0 || namesHeader.sh_size > MaxSectionNames) {
        return {};
    }
    std::string names(namesHeader.sh_size, '\0');
    if (!ReadAt(In, namesHeader.sh_offset, names.data(), names.size(), FileSize)) {
        return {};
    }
    for (const Shdr& section : sections) {
        // A name offset outside the table, or a section with no content in the file (SHT_NOBITS),
        // is skipped.
        if (section.sh_name >= names.size() || section.sh_type == SHT_NOBITS) {
            continue;
        }
        // The name runs to the next NUL; the std::string always ends in one, so the scan stays
        // inside the table.
        if (std::string_view(names.c_str() + section.sh_name) != VersionSection) {
            continue;
        }
        if (section.sh_size == 0 || section.sh_size > MaxSectionSize) {
            return {};
        }
        std::string record(section.sh_size, '\0');
        if (!ReadAt(In, section.sh_offset, record.data(), record.size(), FileSize)) {
            return {};
        }
        // Cuts the record at its first NUL, dropping any padding in the section.
        record.resize(std::strlen(record.c_str()));
        // rfind at position 0 tests only whether the record starts with the key.
        if (record.rfind(VersionKey, 0) != 0) {
            return {};
        }
        return record.substr(VersionKey.size());
    }
    return {};
}

} // namespace

// Returns an empty string for a file that is missing, empty, not ELF, of the other byte order or
// an unknown class, or without a well-formed record; exceptions from the stream or from allocation
// give an empty string too.
std::string EmbeddedFileVersion(std::string_view Path) {
    try {
        std::ifstream in{std::string(Path), std::ios::binary};
        if (!in) {
            return {};
        }
        in.seekg(0, std::ios::end);
        const auto end = in.tellg();
        if (end <= 0) {
            return {};
        }
        const auto fileSize = static_cast<std::uint64_t>(end);
        unsigned char ident[EI_NIDENT] = {};
        if (!ReadAt(in, 0, ident, sizeof ident, fileSize) ||
            std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
            return {};
        }
        // Only files in this machine's byte order are read; the record is ours, built here.
        const unsigned char hostOrder =
            std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
        if (ident[EI_DATA] != hostOrder) {
            return {};
        }
        if (ident[EI_CLASS] == ELFCLASS64) {
            return ReadVersion<Elf64_Ehdr, Elf64_Shdr>(in, fileSize);
        }
        if (ident[EI_CLASS] == ELFCLASS32) {
            return ReadVersion<Elf32_Ehdr, Elf32_Shdr>(in, fileSize);
        }
        return {};
    } catch (...) {
        return {};
    }
}

} // namespace krx::platform
