/*
 * Tests TZRPluginLogerBase, which turns trace calls (an object, a kind, a text, names and values)
 * into records in a log file whose name it reads from a settings file. A record is a head of
 * bracketed fields: time, the object as TraceID, the thread, the kind with its text, and the
 * object info. The head ends in the byte count of a body, which follows. The fixture fixes the
 * clock and thread id so that whole records can be compared byte for byte. Other cases cover
 * object and value texts, kind names, where the settings file is looked for, and how Init reads
 * the name once and stays off without one.
 */
#include "logging/ZRPluginLogerBase.h"

#include "LogTestUtils.h"
#include "support/ZRSysInfo.h"
#include "support/ZRSysTools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

using namespace logtest;

namespace {

// A minimal TObject whose class name appears in the object text and in Create and Destroy records.
class TFoo : public TObject {
public:
    [[nodiscard]] const char* ClassName() const noexcept override { return "TFoo"; }
};

// The platform path separator as text, for building the expected per-user settings path.
const std::string Sep(1, static_cast<char>(fs::path::preferred_separator));

class PluginLoger : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixed thread id and the fixed clock make every head repeatable.
        Loger.SetThreadIdFunction([] { return std::uint64_t{0x0A1C}; });
        // Retries return at once, and any error file lands inside the temporary folder.
        Loger.Tracer().SleepFunction = [](std::int32_t) {};
        Loger.Tracer().ErrorFolder = Dir / "tmp";
        Loger.Init(Dir / "trace.log");
        ASSERT_TRUE(Loger.IsActive());
    }

    std::string Records() { return RecordsOf(ReadFile(Dir / "trace.log")); }
    // The examples print the object at 5A3C0; ours lives where it lives.
    std::string Obj() const {
        // At least four hex digits, which is the form the regex in ObjectTextAndValueText accepts.
        return "TFoo(0x" + HexText(reinterpret_cast<std::uintptr_t>(&Foo), 4) + ")";
    }
    std::string WithObj(const std::string& Text) const {
        // Swaps the example address for the real one; the substitution leaves every length
        // unchanged because the object text appears only in heads.
        return ReplaceAll(Text, "TFoo(0x5A3C0)", Obj());
    }

    TTempDir Dir;
    TFixedClock Clock{ExampleTime()};
    TZRPluginLogerBase Loger;
    TFoo Foo;
};

} // namespace

TEST_F(PluginLoger, TheThreeExampleRecordsByteForByte) {
    // The body is "Params:#1\23" plus CRLF (14 bytes), then two parameter lines of 11 and 12
    // bytes, which give the 23. Adding 14 and 23 gives the 37 in the head.
    Loger.Trace(&Foo, ttStartExecFunction, "Open", {"Cmd"}, {std::string("abc"), std::int32_t{3}});
    // An end record writes only a result: "Result: TRUE" plus CRLF is 14 bytes.
    Loger.Trace(&Foo, ttEndExecFunction, "Open", {}, {true});
    // Destroy with an empty text names the class instead, and its record has no count and no body.
    Loger.Trace(&Foo, ttDestroy, "");
    // The lengths in the examples hold for an address of 5 hex digits; ours may be longer,
    // which changes no length: the object text is only in the head.
    EXPECT_EQ(Records(),
              WithObj("[2024.01.31 12:34:56:789][TraceID: TFoo(0x5A3C0)][ThreadID: 0x0A1C]"
                      "[DataID: StartExecFunction Open][ObjectInfo: Object=\"TFoo(0x5A3C0)\"]37\r\n"
                      "Params:#1\\23\r\n Cmd: abc\r\n Param2: 3\r\n\r\n"
                      "[2024.01.31 12:34:56:789][TraceID: TFoo(0x5A3C0)][ThreadID: 0x0A1C]"
                      "[DataID: EndExecFunction Open][ObjectInfo: Object=\"TFoo(0x5A3C0)\"]14\r\n"
                      "Result: TRUE\r\n\r\n"
                      "[2024.01.31 12:34:56:789][TraceID: TFoo(0x5A3C0)][ThreadID: 0x0A1C]"
                      "[DataID: Destroy TFoo][ObjectInfo: Object=\"TFoo(0x5A3C0)\"]\r\n"));
}

TEST_F(PluginLoger, BodiesByKindNamesAndValues) {
    struct TCase {
        const char* What;
        bool WithObject;
        int Kind;
        const char* Text;
        TTraceNames Names;
        TTraceValues Values;
        const char* Expected; // after "[time][TraceID: ...]" when WithObject
    };
    // A null object as a value, and a raw pointer wrapped in TPointerValue.
    const auto* Null = static_cast<const TObject*>(nullptr);
    const auto* Raw = reinterpret_cast<const void*>(std::uintptr_t{0xABCD});
    // End and set records use only the first value and ignore names. A get without values has no
    // body. A name without a value gets empty text, and a value without a name is called ParamN. A
    // kind outside the enumeration gives an empty DataID and no body.
    const TCase Cases[] = {
        {"end writes only the first value",
         true,
         ttEndExecFunction,
         "Open",
         {"ignored"},
         {std::int32_t{1}, std::int32_t{2}},
         "[ThreadID: 0x0A1C][DataID: EndExecFunction Open][ObjectInfo: Object=\"TFoo(0x5A3C0)\"]"
         "11\r\nResult: 1\r\n\r\n"},
        {"get without values has no body",
         true,
         ttGetProperty,
         "Name",
         {},
         {},
         "[ThreadID: 0x0A1C][DataID: GetProperty Name][ObjectInfo: Object=\"TFoo(0x5A3C0)\"]\r\n"},
        {"set writes the first value and ignores names",
         true,
         ttSetProperty,
         "Name",
         {"x"},
         {std::string("v"), std::string("w")},
         "[ThreadID: 0x0A1C][DataID: SetProperty Name][ObjectInfo: Object=\"TFoo(0x5A3C0)\"]"
         "10\r\nValue: v\r\n\r\n"},
        {"more names than values",
         false,
         ttMessage,
         "hi",
         {"Cmd", "Opt"},
         {std::string("a")},
         "[ThreadID: 0x0A1C][DataID: Message][ObjectInfo: ]42\r\n"
         "Value: hi\r\nParams:#1\\17\r\n Cmd: a\r\n Opt: \r\n\r\n"},
        {"a value of several lines inside the parameters",
         false,
         ttError,
         "",
         {"Data"},
         {std::string("a\r\nb")},
         "[ThreadID: 0x0A1C][DataID: Error][ObjectInfo: ]36\r\n"
         "Params:#1\\22\r\n Data:#1\\6\r\n  a\r\n  b\r\n\r\n"},
        {"values without names, an empty object and a raw pointer",
         true,
         ttCreate,
         "",
         {},
         {Null, TPointerValue{Raw}},
         "[ThreadID: 0x0A1C][DataID: Create TFoo][ObjectInfo: Object=\"TFoo(0x5A3C0)\"]53\r\n"
         "Params:#1\\39\r\n Param1: \r\n Param2: Pointer(0000ABCD)\r\n\r\n"},
        {"start without parameters or object",
         false,
         ttStartExecFunction,
         "Go",
         {},
         {},
         "[ThreadID: 0x0A1C][DataID: StartExecFunction Go][ObjectInfo: ]\r\n"},
        {"a kind outside the enumeration",
         true,
         9,
         "text",
         {"n"},
         {std::string("v")},
         "[ThreadID: 0x0A1C][DataID: ][ObjectInfo: Object=\"TFoo(0x5A3C0)\"]\r\n"},
    };
    for (const auto& Case : Cases) {
        // The log grows across the cases, so each case compares only what its own trace added.
        const auto Before = Records().size();
        Loger.Trace(Case.WithObject ? &Foo : nullptr, static_cast<TZRLogerTraceType>(Case.Kind),
                    Case.Text, Case.Names, Case.Values);
        // The TraceID field appears only when an object is given; the rest of the head comes from
        // the case.
        const std::string Expected = std::string("[2024.01.31 12:34:56:789]") +
                                     (Case.WithObject ? "[TraceID: TFoo(0x5A3C0)]" : "") +
                                     Case.Expected;
        EXPECT_EQ(Records().substr(Before), WithObj(Expected)) << Case.What;
    }
}

TEST_F(PluginLoger, MessageAndErrorAreTraceRecordsOfTheirKind) {
    Loger.Message(nullptr, "m");
    // An empty value list still writes the name with empty text. The body is 10 + 13 + 9 = 32
    // bytes.
    Loger.Error(&Foo, "e", {"Data"}, {});
    EXPECT_EQ(Records(), WithObj("[2024.01.31 12:34:56:789][ThreadID: 0x0A1C][DataID: Message]"
                                 "[ObjectInfo: ]10\r\nValue: m\r\n\r\n"
                                 "[2024.01.31 12:34:56:789][TraceID: TFoo(0x5A3C0)]"
                                 "[ThreadID: 0x0A1C][DataID: Error]"
                                 "[ObjectInfo: Object=\"TFoo(0x5A3C0)\"]32\r\n"
                                 "Value: e\r\nParams:#1\\9\r\n Data: \r\n\r\n"));
}

TEST_F(PluginLoger, ObjectTextAndValueText) {
    // At least four uppercase hex digits, with no leading zero once there are more than four.
    EXPECT_TRUE(std::regex_match(Loger.ObjectToString(&Foo),
                                 std::regex(R"(TFoo\(0x([0-9A-F]{4}|[1-9A-F][0-9A-F]{4,})\))")))
        << Loger.ObjectToString(&Foo);
    EXPECT_EQ(Loger.ObjectToString(nullptr), "");
    EXPECT_EQ(Loger.ObjectInfo(nullptr), "");
    EXPECT_EQ(Loger.ObjectInfo(&Foo), "Object=\"" + Obj() + "\"");
    EXPECT_EQ(Loger.ValueText(static_cast<const TObject*>(&Foo)), "Object=\"" + Obj() + "\"");
    // A null pointer prints as eight zero digits.
    EXPECT_EQ(Loger.ValueText(TPointerValue{nullptr}), "Pointer(00000000)");
    EXPECT_EQ(Loger.ValueText(std::int64_t{-5}), "-5");
    // No names and no values give no parameter block at all.
    EXPECT_EQ(Loger.ParamsText({}, {}), "");
}

TEST(PluginLogerKinds, TraceTypeToString) {
    const char* Expected[] = {"StartExecFunction", "EndExecFunction", "Message", "Error",
                              "SetProperty",       "GetProperty",     "Create",  "Destroy"};
    // Kinds 0 to 7 map to these names in order.
    for (int Kind = 0; Kind < 8; ++Kind) {
        EXPECT_EQ(TraceTypeToString(static_cast<TZRLogerTraceType>(Kind)), Expected[Kind]);
    }
    // Values outside the range throw EZRPluginLoger with the value and the function named in the
    // text.
    for (int Kind : {9, -1}) {
        try {
            (void)TraceTypeToString(static_cast<TZRLogerTraceType>(Kind));
            ADD_FAILURE() << "no exception for " << Kind;
        } catch (const EZRPluginLoger& E) {
            EXPECT_EQ(std::string(E.what()),
                      "Wrong TraceType " + std::to_string(Kind) + " on TraceTypeToString");
        }
    }
}

TEST(PluginLogerSettings, TheSettingsFileBesideTheProgramWins) {
    TTempDir Dir;
    fs::create_directories(Dir / "bin");
    fs::create_directories(Dir / "user");
    const std::string Module = Dir / "bin/prog";
    const std::string UserFolder = Dir / "user";

    // Nothing beside the program: the per-user folder's file, whether or not it exists.
    EXPECT_EQ(TZRPluginLogerBase::GetIniFileName(Module, UserFolder), Dir / "user/prog.ini");
    // A .exe suffix is dropped before .ini is appended.
    EXPECT_EQ(TZRPluginLogerBase::GetIniFileName(Dir / "bin/prog.exe", UserFolder),
              Dir / "user/prog.ini");
    // Without a user folder, the per-user file lives under %AppData% in KRX, then KRXPlugin.
    EXPECT_EQ(TZRPluginLogerBase::GetIniFileName(Module),
              ExpandTemplate("%AppData%") + Sep + "KRX" + Sep + "KRXPlugin" + Sep + "prog.ini");

    WriteFile(Dir / "user/prog.ini", "[Log]\nFileName=user.log\n");
    EXPECT_EQ(
        TZRPluginLogerBase::ReadLogFileName(TZRPluginLogerBase::GetIniFileName(Module, UserFolder)),
        "user.log");

    // A file beside the program is used even without a "Log" section.
    WriteFile(Dir / "bin/prog.ini", "[Other]\nFileName=other.log\n");
    EXPECT_EQ(TZRPluginLogerBase::GetIniFileName(Module, UserFolder), Dir / "bin/prog.ini");
    // That file has no Log section, so no name is read from it.
    EXPECT_EQ(
        TZRPluginLogerBase::ReadLogFileName(TZRPluginLogerBase::GetIniFileName(Module, UserFolder)),
        "");
}

TEST(PluginLogerSettings, InitReadsTheNameOnceAndStaysOffWithoutOne) {
    struct TCase {
        const char* What;
        const char* Ini; // null: no settings file
        bool Active;
    };
    const TCase Cases[] = {
        {"no settings file", nullptr, false},
        {"no Log section", "[Server]\nFileName=x.log\n", false},
        {"no FileName key", "[Log]\nOther=x.log\n", false},
        {"an empty name", "[Log]\nFileName=\n", false},
        {"a name", "[Log]\nFileName=@/t_%PID%.log\n", true},
    };
    for (const auto& Case : Cases) {
        TTempDir Dir;
        TZRPluginLogerBase Loger;
        // IsActive is the first call here; afterwards Initialized is true, so asking reads the
        // settings.
        Loger.IniFileName = Dir / "prog.ini";
        if (Case.Ini != nullptr) {
            // The "@" in a case stands for the temporary folder.
            WriteFile(Loger.IniFileName, ReplaceAll(Case.Ini, "@", Dir.Path()));
        }
        EXPECT_EQ(Loger.IsActive(), Case.Active) << Case.What;
        EXPECT_TRUE(Loger.Initialized());
        if (Case.Active) {
            // Variables are expanded once, at Init.
            EXPECT_EQ(Loger.FileName(), Dir / ("t_" + ExpandTemplate("%PID%") + ".log"));
        }
        // The settings are not read again.
        WriteFile(Loger.IniFileName, "[Log]\nFileName=" + (Dir / "other.log") + "\n");
        // The state holds after the settings file changed, and the message goes to the name read
        // first, never to other.log.
        EXPECT_EQ(Loger.IsActive(), Case.Active) << Case.What;
        Loger.Message(nullptr, "x");
        EXPECT_FALSE(fs::exists(Dir / "other.log"));
        EXPECT_EQ(fs::exists(Loger.FileName()), Case.Active) << Case.What;
    }
}

TEST(PluginLogerSettings, TheFileNameIsSetOnlyWhileOff) {
    TTempDir Dir;
    TZRPluginLogerBase Loger;
    // An empty name falls back to C:\Log.log.
    Loger.SetFileName("");
    EXPECT_EQ(Loger.FileName(), "C:\\Log.log");
    Loger.Init(Dir / "a.log");
    ASSERT_TRUE(Loger.IsActive());
    // Ignored while the logger is active.
    Loger.SetFileName(Dir / "b.log");
    EXPECT_EQ(Loger.FileName(), Dir / "a.log");
}

TEST(PluginLogerSettings, AfterAFailedWriteTheLogerStaysOff) {
    TTempDir Dir;
    WriteFile(Dir / "blocker", "file");
    TZRPluginLogerBase Loger;
    Loger.Tracer().SleepFunction = [](std::int32_t) {};
    Loger.Tracer().ErrorFolder = Dir / "tmp";
    // Init leaves the logger active; the blocked folder only matters at the first write.
    Loger.Init(Dir / "blocker/a.log");
    ASSERT_TRUE(Loger.IsActive());
    Loger.Message(nullptr, "lost");
    EXPECT_FALSE(Loger.IsActive());
    // After the failure, the file named by ErrorFileName exists.
    EXPECT_TRUE(fs::exists(Loger.Tracer().ErrorFileName()));
}
