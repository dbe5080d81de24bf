// Texts of typed values and variants for trace records.

#include "support/ZRSysTools.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Encodes one UTF-16 code unit as UTF-8 in one, two or three bytes, chosen by its range. For
// example, U+00E9 gives 0xC3 (0xC0 | 0xE9 >> 6) and 0xA9 (0x80 | 0xE9 & 0x3F).
std::string Utf8Of(char16_t C) {
    std::string out;
    const auto code = static_cast<std::uint32_t>(C);
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

// The address as HexText; ValueToText passes 4 digits for pointers and objects and 8 for
// interfaces.
std::string PointerText(const void* Ptr, int MinDigits) {
    return HexText(reinterpret_cast<std::uintptr_t>(Ptr), MinDigits);
}

// The name that the EVariantError message shows for a type code.
const char* VarTypeName(TVarType Type) {
    switch (Type) {
    case TVarType::varEmpty:
        return "varEmpty";
    case TVarType::varNull:
        return "varNull";
    case TVarType::varSmallint:
        return "varSmallint";
    case TVarType::varInteger:
        return "varInteger";
    case TVarType::varSingle:
        return "varSingle";
    case TVarType::varDouble:
        return "varDouble";
    case TVarType::varCurrency:
        return "varCurrency";
    case TVarType::varDate:
        return "varDate";
    case TVarType::varOleStr:
        return "varOleStr";
    case TVarType::varDispatch:
        return "varDispatch";
    case TVarType::varError:
        return "varError";
    case TVarType::varBoolean:
        return "varBoolean";
    case TVarType::varVariant:
        return "varVariant";
    case TVarType::varUnknown:
        return "varUnknown";
    case TVarType::varDecimal:
        return "varDecimal";
    case TVarType::varShortInt:
        return "varShortInt";
    case TVarType::varByte:
        return "varByte";
    case TVarType::varWord:
        return "varWord";
    case TVarType::varLongWord:
        return "varLongWord";
    case TVarType::varInt64:
        return "varInt64";
    case TVarType::varUInt64:
        return "varUInt64";
    case TVarType::varRecord:
        return "varRecord";
    case TVarType::varString:
        return "varString";
    case TVarType::varUString:
        return "varUString";
    case TVarType::varArray:
        return "varArray";
    }
    // Codes outside the listed members land here: any with the 0x2000 bit, such as 0x2003, reads
    // "varArray", and the rest read "varUnknownType".
    return (static_cast<std::uint16_t>(Type) & 0x2000) != 0 ? "varArray" : "varUnknownType";
}

} // namespace

TVariant TVariant::Null() {
    TVariant v;
    v.VType = TVarType::varNull;
    return v;
}

// The type code decides which field VariantToText reads. Signed kinds read VInt, so an unsigned
// kind such as varByte must come from UInt, or its text is "0".
TVariant TVariant::Int(std::int64_t Value, TVarType Type) {
    TVariant v;
    v.VType = Type;
    v.VInt = Value;
    return v;
}

TVariant TVariant::UInt(std::uint64_t Value, TVarType Type) {
    TVariant v;
    v.VType = Type;
    v.VUInt = Value;
    return v;
}

TVariant TVariant::Float(double Value, TVarType Type) {
    TVariant v;
    v.VType = Type;
    v.VDouble = Value;
    return v;
}

// Keeps the scaled value in VInt; VariantToText rebuilds the TCurrency from it.
TVariant TVariant::Currency(TCurrency Value) {
    TVariant v;
    v.VType = TVarType::varCurrency;
    v.VInt = Value.Scaled;
    return v;
}

// A date is a double tagged varDate, which VariantToText formats as a date rather than as a
// number.
TVariant TVariant::Date(TDateTime Value) {
    return Float(Value, TVarType::varDate);
}

TVariant TVariant::String(std::string Value, TVarType Type) {
    TVariant v;
    v.VType = Type;
    v.VString = std::move(Value);
    return v;
}

TVariant TVariant::Boolean(bool Value) {
    TVariant v;
    v.VType = TVarType::varBoolean;
    v.VInt = Value ? 1 : 0;
    return v;
}

TVariant TVariant::OfType(TVarType Type) {
    TVariant v;
    v.VType = Type;
    return v;
}

// Zero-padded to MinDigits, while wider values keep all their digits: 0xAB with 4 gives "00AB",
// and 0x12345 gives "12345". The buffer holds at most 31 characters.
std::string HexText(std::uint64_t Value, int MinDigits) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*" PRIX64, MinDigits, Value);
    return buffer;
}

// NaN and the infinities are caught first, so their text is the fixed words rather than the C
// library's spelling.
std::string FloatToText(double Value) {
    if (std::isnan(Value)) {
        return "NAN";
    }
    if (std::isinf(Value)) {
        return Value > 0 ? "INF" : "-INF";
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15G", Value);
    std::string text(buffer);
    // "1E+20" -> "1E20", "1.5E-05" -> "1.5E-5": the exponent without sign padding.
    if (const auto e = text.find('E'); e != std::string::npos) {
        std::string mantissa = text.substr(0, e);
        std::string exponent = text.substr(e + 1);
        const bool negative = !exponent.empty() && exponent.front() == '-';
        if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
            exponent.erase(0, 1);
        }
        // Drops leading zeros but keeps at least one digit: "05" loses one and "20" none.
        exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        text = mantissa + "E" + (negative ? "-" : "") + exponent;
    }
    return text;
}

std::string CurrencyToText(TCurrency Value) {
    const bool negative = Value.Scaled < 0;
    // Magnitude without overflow for the most negative value.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(Value.Scaled)
                                             : static_cast<std::uint64_t>(Value.Scaled);
    // The integer part comes from the magnitude with the sign in front; -50 (that is -0.005) gives
    // "-0" here, so the sign survives a zero integer part.
    std::string text = (negative ? "-" : "") + std::to_string(magnitude / 10000);
    const std::uint64_t fraction = magnitude % 10000;
    if (fraction != 0) {
        char buffer[8];
        // Four digits with leading zeros, then trailing zeros are dropped. 50 becomes "0050" and
        // then "005", so -50 reads "-0.005" and 15000 reads "1.5"; a zero fraction adds no point.
        std::snprintf(buffer, sizeof buffer, "%04" PRIu64, fraction);
        std::string digits = buffer;
        while (!digits.empty() && digits.back() == '0') {
            digits.pop_back();
        }
        text += "." + digits;
    }
    return text;
}

// Empty and Null give an empty string, varDispatch gives the fixed word "IDispatch", and any kind
// not listed throws.
std::string VariantToText(const TVariant& Value) {
    switch (Value.VType) {
    case TVarType::varEmpty:
    case TVarType::varNull:
        return {};
    case TVarType::varSmallint:
    case TVarType::varInteger:
    case TVarType::varShortInt:
    case TVarType::varInt64:
        return std::to_string(Value.VInt);
    case TVarType::varByte:
    case TVarType::varWord:
    case TVarType::varLongWord:
    case TVarType::varUInt64:
        return std::to_string(Value.VUInt);
    case TVarType::varSingle:
        // The value is rounded to float first, so the text shows single precision: 0.1 stored as
        // varSingle reads "0.100000001490116".
        return FloatToText(static_cast<double>(static_cast<float>(Value.VDouble)));
    case TVarType::varDouble:
        return FloatToText(Value.VDouble);
    case TVarType::varCurrency:
        return CurrencyToText(TCurrency{Value.VInt});
    case TVarType::varDate:
        return FormatDateTime("yyyy.mm.dd hh:nn:ss:zzz", Value.VDouble);
    case TVarType::varOleStr:
    case TVarType::varString:
    case TVarType::varUString:
        return Value.VString;
    case TVarType::varBoolean:
        return BoolToText(Value.VInt != 0);
    case TVarType::varDispatch:
        return "IDispatch";
    default:
        break;
    }
    // For example, varError reads "Variant of type varError (10) has no text form".
    throw EVariantError("Variant of type " + std::string(VarTypeName(Value.VType)) + " (" +
                        std::to_string(static_cast<unsigned>(Value.VType)) + ") has no text form");
}

// Dispatches on the held alternative; a nested TVariant may throw EVariantError through
// VariantToText.
std::string ValueToText(const TTypedValue& Value) {
    struct TVisitor {
        std::string operator()(std::int32_t V) const { return std::to_string(V); }
        std::string operator()(std::int64_t V) const { return std::to_string(V); }
        std::string operator()(std::uint64_t V) const { return std::to_string(V); }
        std::string operator()(bool V) const { return BoolToText(V); }
        std::string operator()(char V) const { return std::string(1, V); }
        std::string operator()(char16_t V) const { return Utf8Of(V); }
        std::string operator()(const std::string& V) const { return V; }
        std::string operator()(double V) const { return FloatToText(V); }
        std::string operator()(TCurrency V) const { return CurrencyToText(V); }
        std::string operator()(TPointerValue V) const { return PointerText(V.Ptr, 4); }
        std::string operator()(const TObject* V) const {
            const std::string hex = PointerText(V, 4);
            // A null object has no class name, so only its padded address "0000" is given.
            if (V == nullptr) {
                return hex;
            }
            return std::string(V->ClassName()) + "(" + hex + ")";
        }
        std::string operator()(const TClassRef& V) const { return V.ClassName; }
        std::string operator()(TInterfaceRef V) const { return PointerText(V.Ptr, 8); }
        std::string operator()(const TVariant& V) const { return VariantToText(V); }
    };
    return std::visit(TVisitor{}, Value);
}
