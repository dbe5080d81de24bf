/*
 * Tests turning typed values into text: each kind a TTypedValue can hold, hex addresses, the
 * general number and currency forms, TVariant values by type, and the exception for variant types
 * with no text form. TSample gives an object a class name to print, and Hex builds the expected
 * address text with the same HexText the code uses.
 */
#include "support/ZRSysTools.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

class TSample : public TObject {
public:
    // The class name is what appears before the address in an object's text.
    [[nodiscard]] const char* ClassName() const noexcept override { return "TSample"; }
};

// The address is turned into an integer and printed with at least Digits digits, so the expected
// text is as long as the address needs.
std::string Hex(const void* P, int Digits) {
    return HexText(reinterpret_cast<std::uintptr_t>(P), Digits);
}

TEST(ValueToText, EveryKind) {
    const TSample sample;
    const int local = 0;
    struct TCase {
        TTypedValue Value;
        std::string Expected;
    };
    // Booleans print in capitals, and a char16_t is written as its UTF-8 bytes. Currency has four
    // implied decimals (12345 gives 1.2345). A null pointer or object gives "0000", a null
    // interface "00000000", and an object gives its class name with its address in parentheses.
    const TCase cases[] = {
        {std::int32_t{-42}, "-42"},
        {std::int64_t{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
        {std::uint64_t{std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
        {true, "TRUE"},
        {false, "FALSE"},
        {'x', "x"},
        {char16_t{0x20AC}, "\xE2\x82\xAC"},
        {std::string("text \xC3\xA4"), "text \xC3\xA4"},
        {1.5, "1.5"},
        {TCurrency{12345}, "1.2345"},
        {TPointerValue{nullptr}, "0000"},
        {TPointerValue{&local}, Hex(&local, 4)},
        {static_cast<const TObject*>(nullptr), "0000"},
        {static_cast<const TObject*>(&sample), "TSample(" + Hex(&sample, 4) + ")"},
        {TClassRef{"TSample"}, "TSample"},
        {TInterfaceRef{nullptr}, "00000000"},
        {TVariant::Int(7, TVarType::varInteger), "7"},
    };
    for (const auto& c : cases) {
        // The index names which kind of value failed.
        EXPECT_EQ(ValueToText(c.Value), c.Expected) << "kind " << c.Value.index();
    }
}

TEST(ValueToText, HexIsUpperCaseWithAMinimumWidth) {
    EXPECT_EQ(HexText(0xAB, 4), "00AB");
    // The width is a minimum and never cuts digits: 0xABCDEF12 keeps all eight.
    EXPECT_EQ(HexText(0xABCDEF12, 4), "ABCDEF12");
    EXPECT_EQ(HexText(0xAB, 8), "000000AB");
}

TEST(ValueToText, NumbersInTheGeneralForms) {
    struct TCase {
        double Value;
        const char* Expected;
    };
    // Up to 15 significant digits are shown (1/3 gives fifteen 3s), whole numbers have no decimal
    // point, and exponents use a capital "E" with no plus sign or leading zeros.
    const TCase floats[] = {
        {0, "0"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {1e20, "1E20"},
        {1.5e-5, "1.5E-5"},
        {123456789012.5, "123456789012.5"},
        {1.0 / 3, "0.333333333333333"},
    };
    for (const auto& c : floats) {
        EXPECT_EQ(FloatToText(c.Value), c.Expected) << c.Value;
    }
    EXPECT_EQ(CurrencyToText(TCurrency{0}), "0");
    EXPECT_EQ(CurrencyToText(TCurrency{-15000}), "-1.5");
    EXPECT_EQ(CurrencyToText(TCurrency{1}), "0.0001");
    EXPECT_EQ(CurrencyToText(TCurrency{std::numeric_limits<std::int64_t>::min()}),
              "-922337203685477.5808");
}

TEST(VariantToText, SupportedKinds) {
    struct TCase {
        TVariant Value;
        std::string Expected;
    };
    // Empty and null give "". A date prints as "yyyy.mm.dd hh:nn:ss:zzz", and varDispatch gives
    // the name "IDispatch".
    const TCase cases[] = {
        {TVariant::Empty(), ""},
        {TVariant::Null(), ""},
        {TVariant::Int(-5, TVarType::varShortInt), "-5"},
        {TVariant::Int(-300, TVarType::varSmallint), "-300"},
        {TVariant::Int(70000, TVarType::varInteger), "70000"},
        {TVariant::Int(-1, TVarType::varInt64), "-1"},
        {TVariant::UInt(255, TVarType::varByte), "255"},
        {TVariant::UInt(65535, TVarType::varWord), "65535"},
        {TVariant::UInt(4294967295U, TVarType::varLongWord), "4294967295"},
        {TVariant::UInt(18446744073709551615ULL, TVarType::varUInt64), "18446744073709551615"},
        {TVariant::Float(0.5, TVarType::varSingle), "0.5"},
        {TVariant::Float(2.75), "2.75"},
        {TVariant::Currency(TCurrency{25000}), "2.5"},
        {TVariant::Date(EncodeDateTime(2021, 6, 7, 8, 9, 10, 11)), "2021.06.07 08:09:10:011"},
        {TVariant::String("abc", TVarType::varOleStr), "abc"},
        {TVariant::String("abc", TVarType::varString), "abc"},
        {TVariant::String("abc"), "abc"},
        {TVariant::Boolean(true), "TRUE"},
        {TVariant::OfType(TVarType::varDispatch), "IDispatch"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VariantToText(c.Value), c.Expected)
            << "type " << static_cast<unsigned>(c.Value.VType);
    }
}

TEST(VariantToText, UnsupportedKindsRaiseNamingTheType) {
    struct TCase {
        TVarType Type;
        const char* Name;
        const char* Code;
    };
    // The message must hold both the type's name and its number in parentheses, as in "varArray"
    // and "(8192)".
    const TCase cases[] = {
        {TVarType::varError, "varError", "(10)"},     {TVarType::varUnknown, "varUnknown", "(13)"},
        {TVarType::varDecimal, "varDecimal", "(14)"}, {TVarType::varRecord, "varRecord", "(36)"},
        {TVarType::varArray, "varArray", "(8192)"},
    };
    for (const auto& c : cases) {
        try {
            (void)VariantToText(TVariant::OfType(c.Type));
            // Reached only if no exception was thrown; an exception of another type is not caught
            // here and fails the test on its own.
            ADD_FAILURE() << c.Name << " gave a text";
        } catch (const EVariantError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.Name), std::string::npos) << message;
            EXPECT_NE(message.find(c.Code), std::string::npos) << message;
        }
    }
}

} // namespace
