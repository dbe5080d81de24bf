#pragma once

#include "support/ZRObject.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

KRX_DECLARE_EXCEPTION(EIniFileError, Exception);

// An INI file held in memory: read when the object is created, changed by the Write calls, and
// written back only by UpdateFile. Sections and keys are matched ignoring letter case; keys,
// sections and comments the program does not touch keep their text and order.
class TIniFile {
public:
    // Reads the file when it exists; a missing file gives an empty object.
    explicit TIniFile(std::string FileName);
    ~TIniFile();
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    [[nodiscard]] const std::string& FileName() const noexcept { return FFileName; }

    // Default when the section or key is missing.
    [[nodiscard]] std::string ReadString(std::string_view Section, std::string_view Key,
                                         std::string_view Default) const;
    // Default when missing, empty or not a decimal 32-bit integer.
    [[nodiscard]] std::int32_t ReadInteger(std::string_view Section, std::string_view Key,
                                           std::int32_t Default) const;
    // Default when missing or empty; otherwise true exactly when the value starts with "1".
    [[nodiscard]] bool ReadBool(std::string_view Section, std::string_view Key, bool Default) const;

    void WriteString(std::string_view Section, std::string_view Key, std::string_view Value);
    void WriteInteger(std::string_view Section, std::string_view Key, std::int32_t Value);
    void WriteBool(std::string_view Section, std::string_view Key, bool Value); // "1" or "0"

    // The whole file as it would be written.
    [[nodiscard]] std::string Text() const;
    // Replaces the content in memory (for undoing changes that could not be written).
    void SetText(std::string_view Text);

    // Writes the content to the file: the folder is created when missing, the text goes to a
    // new file beside it, which then replaces the old one, so that a failure at any point leaves
    // the old file whole. Raises EIniFileError when anything fails.
    void UpdateFile();

private:
    struct TImpl;

    std::string FFileName;
    std::unique_ptr<TImpl> FImpl;
    // The file existed but could not be read: writing it would destroy what it holds.
    bool FUnreadable = false;
};
