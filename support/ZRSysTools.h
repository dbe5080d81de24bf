#pragma once

#include "platform/Platform.h"
#include "support/ZRDateTime.h"
#include "support/ZRObject.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

// The variables a path template may use, written %Name% or %Name|Format%, where Name is the
// member name without "cvp", matched ignoring letter case.
enum class TConfigVarParam {
    cvpPID,
    cvpDate,
    cvpTime,
    cvpDateTime,
    cvpExeName,
    cvpMachineName,
    cvpLibName,
    cvpFullExeName,
    cvpFullLibName,
    cvpDocuments,
    cvpLibrary,
    cvpPublic,
    cvpDownloads,
};

// Expands every %...% variable of a path template. Never fails on the template's shape: names
// that are not variables go to the environment; text after an unmatched "%" stays unchanged.
[[nodiscard]] std::string ExpandTemplate(std::string_view Template);
// Expands one variable's text: a name, optionally followed by "|" and a format.
[[nodiscard]] std::string ExpandVariable(std::string_view Text);
// Replaces environment references %NAME%; references to unset names stay unchanged.
[[nodiscard]] std::string ExpandEnvVars(std::string_view Text);
// "Dir..." formats give the folder of Path ("Dir\" or "Dir/" with a trailing separator);
// any other format leaves Path unchanged.
[[nodiscard]] std::string ApplyDirFormat(std::string_view Path, std::string_view Format);

// The computer name; empty when the system call fails.
[[nodiscard]] std::string GetMachineName();
// Full path of the process's executable file.
[[nodiscard]] std::string FullExeName();
// Full path of the module that holds this code (for the program: the executable).
[[nodiscard]] std::string FullLibName();
// Full path of a loaded module, blanks and control characters trimmed at both ends.
[[nodiscard]] std::string ModuleFileName(krx::platform::TModuleHandle Handle);
// Full path of the loaded module of that name; empty when the system reports no path.
[[nodiscard]] std::string ModulePathByName(std::string_view Name);

// One value of an INI file; Default when the file, the section or the key is missing, or on any
// reading error. Never throws.
[[nodiscard]] std::string IniReadString(std::string_view FileName, std::string_view Section,
                                        std::string_view Key, std::string_view Default) noexcept;

// Puts Prefix before every Separator-terminated line of Text (and before a last unterminated
// line). Text unchanged when any argument is empty.
[[nodiscard]] std::string IndentLines(std::string_view Text, std::string_view Prefix,
                                      std::string_view Separator);

[[nodiscard]] std::string BoolToText(bool Value);

// --- Typed values for trace records ---------------------------------------------------------

// Currency: a fixed-point number with four decimals, held scaled by 10 000.
struct TCurrency {
    std::int64_t Scaled = 0;
};

// Variant type codes (the desktop numbering, so that error messages name the usual codes).
enum class TVarType : std::uint16_t {
    varEmpty = 0x0000,
    varNull = 0x0001,
    varSmallint = 0x0002,
    varInteger = 0x0003,
    varSingle = 0x0004,
    varDouble = 0x0005,
    varCurrency = 0x0006,
    varDate = 0x0007,
    varOleStr = 0x0008,
    varDispatch = 0x0009,
    varError = 0x000A,
    varBoolean = 0x000B,
    varVariant = 0x000C,
    varUnknown = 0x000D,
    varDecimal = 0x000E,
    varShortInt = 0x0010,
    varByte = 0x0011,
    varWord = 0x0012,
    varLongWord = 0x0013,
    varInt64 = 0x0014,
    varUInt64 = 0x0015,
    varRecord = 0x0024,
    varString = 0x0100,
    varUString = 0x0102,
    varArray = 0x2000,
};

// A variant value: its type code and the one payload field that type uses.
struct TVariant {
    TVarType VType = TVarType::varEmpty;
    std::int64_t VInt = 0;   // signed integer kinds, Boolean (0/1), error codes
    std::uint64_t VUInt = 0; // unsigned integer kinds
    double VDouble = 0;      // varSingle, varDouble, varDate (a TDateTime)
    std::string VString;     // string kinds

    [[nodiscard]] static TVariant Empty() { return {}; }
    [[nodiscard]] static TVariant Null();
    [[nodiscard]] static TVariant Int(std::int64_t Value, TVarType Type = TVarType::varInt64);
    [[nodiscard]] static TVariant UInt(std::uint64_t Value, TVarType Type = TVarType::varUInt64);
    [[nodiscard]] static TVariant Float(double Value, TVarType Type = TVarType::varDouble);
    [[nodiscard]] static TVariant Currency(TCurrency Value);
    [[nodiscard]] static TVariant Date(TDateTime Value);
    [[nodiscard]] static TVariant String(std::string Value, TVarType Type = TVarType::varUString);
    [[nodiscard]] static TVariant Boolean(bool Value);
    [[nodiscard]] static TVariant OfType(TVarType Type); // any other kind, payload unused
};

// Kinds a typed value may have, wrapped where two kinds would share a C++ type.
struct TPointerValue {
    const void* Ptr = nullptr;
};
struct TClassRef {
    std::string ClassName;
};
struct TInterfaceRef {
    const void* Ptr = nullptr;
};

using TTypedValue = std::variant<std::int32_t, std::int64_t, std::uint64_t, bool, char, char16_t,
                                 std::string, double, TCurrency, TPointerValue, const TObject*,
                                 TClassRef, TInterfaceRef, TVariant>;

// The text of one typed value (integers in decimal, Boolean as BoolToText, pointers in upper-case
// hexadecimal with at least 4 digits, an object as "ClassName(HEX)" ...).
[[nodiscard]] std::string ValueToText(const TTypedValue& Value);
// The text of a variant; raises EVariantError for kinds without a text form.
[[nodiscard]] std::string VariantToText(const TVariant& Value);
KRX_DECLARE_EXCEPTION(EVariantError, Exception);

// The platform's general number-to-text form (up to 15 significant digits) and currency form.
[[nodiscard]] std::string FloatToText(double Value);
[[nodiscard]] std::string CurrencyToText(TCurrency Value);
// Upper-case hexadecimal with at least MinDigits digits.
[[nodiscard]] std::string HexText(std::uint64_t Value, int MinDigits);
