/*
 * Tests TZRLoger, a file logger that producers feed under TZRLockGuard and that writes either at
 * once in synchronous mode or from a writer thread started by SetActive. The cases cover several
 * areas: how date and time variables in the file name set the granularity, and how a file is
 * chosen and started (byte order mark, OnFileCreated output, numbered suffixes, size limit, a new
 * day). They also cover how a failed write is retried, reported and switches the logger off, and
 * how the writer thread drains every record. TSyncLoger makes the synchronous cases repeatable by
 * recording pauses instead of sleeping and by stamping a fixed marker at the start of every new
 * file.
 */
#include "logging/ZRLoger.h"

#include "LogTestUtils.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <thread>
#include <vector>

using namespace logtest;

namespace {

// What a producer does in synchronous mode: write under the lock and flush before unlocking.
void Put(TZRLoger& Loger, std::string_view Bytes) {
    // The guard covers both the write and the flush, so the record is in the file before another
    // producer can append. Synchronous mode starts no writer thread, so this flush is what moves
    // the bytes to disk.
    TZRLockGuard Guard(Loger);
    Loger.Write(Bytes);
    Loger.Writer().Flush();
}

// A synchronous logger on Name whose pauses are counted, never slept.
struct TSyncLoger {
    TZRLoger Loger;
    // Each delay passed to SleepFunction, in call order; the retry tests compare it with
    // RetryCount and RetryDelay.
    std::vector<std::int32_t> Pauses;
    // Counts OnFileCreated calls, that is, how many times a file was started.
    int Created = 0;

    explicit TSyncLoger(const std::string& Name) {
        // Synchronous is set before SetActive, so activation starts no writer thread (see
        // SynchronousModeStartsNoThreadAndSwitchingItOffStartsOne).
        Loger.SetSynchronous(true);
        Loger.SetFileName(Name);
        // Both handlers capture this, so a TSyncLoger must stay where it was constructed and must
        // not be copied or moved.
        Loger.SleepFunction = [this](std::int32_t Ms) { Pauses.push_back(Ms); };
        Loger.OnFileCreated = [this](TZRLoger&, std::ostream& Stream) {
            ++Created;
            // The nine-byte marker shows exactly where a new file began; expected contents put it
            // right after the mark.
            Stream << "<created>";
        };
        Loger.SetActive(true);
    }
};

// Held as a std::string so expected contents can be built with +. The mark is three bytes, which
// is why the thread test skips the first three.
const std::string BOM(Utf8Bom);

} // namespace

TEST(ZRLogerGranularity, FollowsTheFinestDateOrTimeVariable) {
    struct TCase {
        const char* Name;
        std::uint8_t Expected;
    };
    // Only %Date% and %Time% count, in any letter case, and %DateTime% counts as time. A variable
    // without its closing "%" counts for nothing, and other variables such as %PID% or %Temp% give
    // 0.
    const TCase Cases[] = {
        {"C:\\Logs\\a_%Date%.log", 3},
        {"C:\\Logs\\a_%Time%.log", 6},
        {"%DateTime|yyyy%", 6},
        {"%Date|hh%", 3}, // the format after "|" does not count
        {"%dATe%.log", 3},
        {"%Date%_%Time%.log", 6},
        {"%Date%%Time%.log", 6},
        {"%PID%_%ExeName%.log", 0},
        {"a%Date.log", 0}, // a single "%"
        {"plain.log", 0},
        {"%Temp%/x_%Date%.log", 3},
    };
    for (const auto& Case : Cases) {
        // A fresh logger per case, so a granularity set by one name cannot carry over into the
        // next.
        TZRLoger Loger;
        Loger.SetFileName(Case.Name);
        EXPECT_EQ(Loger.Granularity(), Case.Expected) << Case.Name;
    }
}

TEST(ZRLogerGranularity, ANewNameResetsItAndTheChosenFile) {
    TTempDir Dir;
    TSyncLoger Log(Dir / "a.log");
    Put(Log.Loger, "x");
    // One write fixes the chosen file, so the later checks can show whether a new name clears it.
    ASSERT_EQ(Log.Loger.CurrentFileName(), Dir / "a.log");

    Log.Loger.SetFileName(Dir / "A.LOG"); // other letter case: nothing changes
    EXPECT_EQ(Log.Loger.FileName(), Dir / "a.log");
    EXPECT_EQ(Log.Loger.CurrentFileName(), Dir / "a.log");

    // A name that really differs resets the chosen file to empty and flags the writer for a new
    // name, so the next write resolves the dated pattern again.
    Log.Loger.SetFileName(Dir / "b_%Date%.log");
    EXPECT_EQ(Log.Loger.Granularity(), 3);
    EXPECT_EQ(Log.Loger.CurrentFileName(), "");
    EXPECT_TRUE(Log.Loger.Writer().NeedNewName());
}

TEST(ZRLogerFile, ANewFileStartsWithTheMarkAndTheCreatedHandlerOutput) {
    TTempDir Dir;
    TSyncLoger Log(Dir / "sub/deeper/a.log"); // folders are created
    Put(Log.Loger, "one\r\n");
    Put(Log.Loger, "two\r\n");
    // The mark and the handler output come once, before the first record; the second record is
    // appended to the same open file.
    EXPECT_EQ(ReadFile(Dir / "sub/deeper/a.log"), BOM + "<created>one\r\ntwo\r\n");
    EXPECT_EQ(Log.Created, 1);
}

TEST(ZRLogerFile, WithoutWriteBomTheFileStartsWithTheHandlerOutput) {
    TTempDir Dir;
    TSyncLoger Log(Dir / "a.log");
    Log.Loger.WriteBOM = false;
    Put(Log.Loger, "one");
    EXPECT_EQ(ReadFile(Dir / "a.log"), "<created>one");
}

TEST(ZRLogerFile, EachRunMovesOnToTheNextFreeSuffix) {
    TTempDir Dir;
    const std::string Expected[] = {"a.log", "a_1.log", "a_2.log"};
    // Each pass builds a new logger on the same name. The file left by the previous pass holds
    // text, so the next free suffix is taken: a.log, then a_1.log, then a_2.log.
    for (const auto& Name : Expected) {
        TSyncLoger Log(Dir / "a.log");
        Put(Log.Loger, "run\r\n");
        EXPECT_EQ(Log.Loger.CurrentFileName(), Dir / Name);
        EXPECT_EQ(ReadFile(Dir / Name), BOM + "<created>run\r\n");
    }
}

TEST(ZRLogerFile, AFileHoldingOnlyTheMarkOrNothingIsStartedAgain) {
    // A file holding only the mark, or nothing at all, counts as new. It is reused under its own
    // name and started again, so no suffixed file appears.
    for (const std::string& Old : {BOM, std::string()}) {
        TTempDir Dir;
        WriteFile(Dir / "a.log", Old);
        TSyncLoger Log(Dir / "a.log");
        Put(Log.Loger, "rec");
        EXPECT_EQ(Log.Loger.CurrentFileName(), Dir / "a.log");
        EXPECT_EQ(ReadFile(Dir / "a.log"), BOM + "<created>rec");
        EXPECT_FALSE(fs::exists(Dir / "a_1.log"));
    }
}

TEST(ZRLogerFile, AFileDeletedMeanwhileIsCreatedAgainUnderTheSameName) {
    TTempDir Dir;
    TSyncLoger Log(Dir / "a.log");
    Put(Log.Loger, "one");
    // Removing the file between records makes the second write start it again; the handler runs a
    // second time and the first record is gone with the old file.
    fs::remove(Dir / "a.log");
    Put(Log.Loger, "two");
    EXPECT_EQ(ReadFile(Dir / "a.log"), BOM + "<created>two");
    EXPECT_EQ(Log.Created, 2);
}

TEST(ZRLogerFile, IsNewFileLooksAtTheContent) {
    TTempDir Dir;
    WriteFile(Dir / "bom", BOM);
    WriteFile(Dir / "bomplus", BOM + "x");
    WriteFile(Dir / "empty", "");
    WriteFile(Dir / "ab", "ab");
    // True for a missing file, an empty file, or one holding exactly the mark. Any other content,
    // even one byte after the mark, makes it false.
    EXPECT_TRUE(TZRLogerWriter::IsNewFile(Dir / "missing"));
    EXPECT_TRUE(TZRLogerWriter::IsNewFile(Dir / "bom"));
    EXPECT_TRUE(TZRLogerWriter::IsNewFile(Dir / "empty"));
    EXPECT_FALSE(TZRLogerWriter::IsNewFile(Dir / "bomplus"));
    EXPECT_FALSE(TZRLogerWriter::IsNewFile(Dir / "ab"));
}

TEST(ZRLogerFile, ReachingMaxFileSizeMovesOnToSuffixedFiles) {
    TTempDir Dir;
    TSyncLoger Log(Dir / "a.log");
    // Three 40-byte records fit per file: after the third the file holds 132 bytes, past the
    // limit, so the fourth record goes to the next suffix.
    Log.Loger.MaxFileSize = 100;
    const std::string Record(40, 'r');
    // BOM + 9 bytes from the handler + 40 = 52, then 92, then 132 (limit reached).
    std::vector<std::string> Files;
    for (int i = 0; i < 9; ++i) {
        Put(Log.Loger, Record);
        Files.push_back(fs::path(Log.Loger.CurrentFileName()).filename().string());
    }
    const std::vector<std::string> Expected = {"a.log",   "a.log",   "a.log",
                                               "a_1.log", "a_1.log", "a_1.log",
                                               "a_2.log", "a_2.log", "a_2.log"};
    EXPECT_EQ(Files, Expected);
    // A suffixed file is started like any new one, with the mark and the handler output before its
    // records.
    EXPECT_EQ(ReadFile(Dir / "a_1.log"), BOM + "<created>" + Record + Record + Record);
}

TEST(ZRLogerFile, ADateNameIsChosenAgainOnTheFirstWriteOfANewDay) {
    TTempDir Dir;
    // The fixed clock stands just before midnight, so the first name takes the 31st.
    TFixedClock Clock(EncodeDateTime(2024, 1, 31, 23, 59, 59, 500));
    TSyncLoger Log(Dir / "a_%Date%.log");
    Put(Log.Loger, "1");
    // One hundred milliseconds past midnight the date differs, so this write chooses
    // a_20240201.log. The write at 18:00 on the same day stays in that file, which is why it reads
    // "23".
    Clock.Set(EncodeDateTime(2024, 2, 1, 0, 0, 0, 100));
    Put(Log.Loger, "2");
    Clock.Set(EncodeDateTime(2024, 2, 1, 18, 0, 0, 0));
    Put(Log.Loger, "3");
    EXPECT_EQ(ReadFile(Dir / "a_20240131.log"), BOM + "<created>1");
    EXPECT_EQ(ReadFile(Dir / "a_20240201.log"), BOM + "<created>23");
}

// Two ways a write fails: the folder cannot be created (its name is a file), and the log name
// is a folder, so the file cannot be opened.
class ZRLogerFailure : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // blocker is a plain file, so no folder can be created under it. folder is a directory, so
        // opening it as a log file fails.
        WriteFile(Dir / "blocker", "file");
        fs::create_directory(Dir / "folder");
        if (GetParam()) {
            Name = Dir / "blocker/a.log";
            // The two prefixes differ in spacing around the colon, and the tests match each one
            // exactly from the start of the message.
            Prefix = "Error create directory \"" + (Dir / "blocker") + "\" : ";
        } else {
            Name = Dir / "folder";
            Prefix = "Error write to file \"" + Name + "\": ";
        }
    }
    TTempDir Dir;
    std::string Name;
    std::string Prefix;
};

TEST_P(ZRLogerFailure, RetriesThenReportsOnceAndSwitchesOff) {
    struct TCase {
        std::int32_t RetryCount;
        std::size_t Pauses;
        int Reports;
    };
    // RetryCount 5 gives four pauses between five attempts and one report. RetryCount 1 gives a
    // single attempt with no pause. RetryCount 0 gives neither a pause nor a report.
    for (const TCase Case : {TCase{5, 4, 1}, TCase{1, 0, 1}, TCase{0, 0, 0}}) {
        TSyncLoger Log(Name);
        Log.Loger.RetryCount = Case.RetryCount;
        Log.Loger.RetryDelay = 123;
        std::vector<std::string> Reports;
        // The handler must receive the logger itself and an exception of type EZRLoger.
        Log.Loger.OnError = [&](TZRLoger& Sender, const std::exception& E) {
            EXPECT_EQ(&Sender, &Log.Loger);
            EXPECT_NE(dynamic_cast<const EZRLoger*>(&E), nullptr);
            Reports.emplace_back(E.what());
        };
        Put(Log.Loger, "lost");
        EXPECT_EQ(Log.Pauses, std::vector<std::int32_t>(Case.Pauses, 123)) << Case.RetryCount;
        ASSERT_EQ(Reports.size(), static_cast<std::size_t>(Case.Reports)) << Case.RetryCount;
        if (Case.Reports > 0) {
            // rfind at position 0 checks that the message starts with Prefix; the next line
            // requires some cause text after it.
            EXPECT_EQ(Reports[0].rfind(Prefix, 0), 0U) << Reports[0];
            EXPECT_GT(Reports[0].size(), Prefix.size());
            EXPECT_FALSE(Log.Loger.Active());
        }
    }
}

TEST_P(ZRLogerFailure, ErrorModeDecidesWhatHappensWithoutAHandler) {
    // Mode 0 shows a box, mode 1 stores the message in LastError, and mode 2 does neither; every
    // mode still switches the logger off.
    for (std::uint8_t Mode : {0, 1, 2}) {
        TSyncLoger Log(Name);
        Log.Loger.ErrorMode = Mode;
        std::vector<std::string> Boxes;
        Log.Loger.ErrorBoxFunction = [&](const std::string& Caption, const std::string& Text) {
            Boxes.push_back(Caption + "|" + Text);
        };
        Put(Log.Loger, "lost");
        const std::string Message =
            Mode == 1 ? Log.Loger.LastError() : (Boxes.empty() ? "" : Boxes[0]);
        switch (Mode) {
        case 0:
            ASSERT_EQ(Boxes.size(), 1U);
            // The caption names the object class; the box text puts the write-log line for the
            // file name before the cause message.
            EXPECT_EQ(Message.rfind("Object: TZRLoger|Error write log to file \"" + Name +
                                        "\":\r\n" + Prefix,
                                    0),
                      0U)
                << Message;
            EXPECT_EQ(Log.Loger.LastError(), "");
            break;
        case 1:
            EXPECT_TRUE(Boxes.empty());
            EXPECT_EQ(Message.rfind(Prefix, 0), 0U) << Message;
            break;
        default:
            EXPECT_TRUE(Boxes.empty());
            EXPECT_EQ(Log.Loger.LastError(), "");
        }
        EXPECT_FALSE(Log.Loger.Active());
    }
}

// Each fixture test runs once per cause: true is the folder that cannot be created, false is the
// file that cannot be opened.
INSTANTIATE_TEST_SUITE_P(Causes, ZRLogerFailure, ::testing::Values(true, false),
                         [](const auto& Info) { return Info.param ? "NoFolder" : "NoOpen"; });

TEST(ZRLogerRetry, WithoutDeactivateOnErrorTheNextRecordIsTriedAgain) {
    TTempDir Dir;
    fs::create_directory(Dir / "a.log");
    TSyncLoger Log(Dir / "a.log");
    // With DeactivateOnError off, the failed single attempt below leaves the logger active.
    Log.Loger.DeactivateOnError = false;
    Log.Loger.RetryCount = 1;
    Put(Log.Loger, "lost");
    EXPECT_TRUE(Log.Loger.Active());
    // Removing the folder named a.log lets the next record create a real file under that name.
    fs::remove(Dir / "a.log");
    Put(Log.Loger, "kept");
    // The failed record was dropped by the next hand-over.
    EXPECT_EQ(ReadFile(Dir / "a.log"), BOM + "<created>kept");
}

TEST(ZRLogerRetry, AFailedAttemptChoosesTheNameAfresh) {
    TTempDir Dir;
    TSyncLoger Log(Dir / "a.log");
    // The first attempt creates a.log and fails inside it; the retry finds a.log holding text
    // and moves on to a_1.log.
    int Calls = 0;
    Log.Loger.OnFileCreated = [&](TZRLoger&, std::ostream& Stream) {
        Stream << "partial";
        if (++Calls == 1) {
            // Thrown after the handler has written, so a.log already holds text and counts as used
            // when the retry chooses a name.
            throw std::runtime_error("disk trouble");
        }
    };
    Put(Log.Loger, "rec");
    // One pause means exactly one retry followed the failure.
    EXPECT_EQ(Log.Pauses.size(), 1U);
    EXPECT_EQ(Log.Loger.CurrentFileName(), Dir / "a_1.log");
    // The retry started a_1.log from scratch, so only the second handler call's output and the
    // record are in it.
    EXPECT_EQ(ReadFile(Dir / "a_1.log"), BOM + "partialrec");
}

TEST(ZRLogerThread, SynchronousModeStartsNoThreadAndSwitchingItOffStartsOne) {
    TTempDir Dir;
    TZRLoger Loger;
    Loger.SetFileName(Dir / "a.log");
    Loger.SetSynchronous(true);
    Loger.SetActive(true);
    EXPECT_FALSE(Loger.HasThread());
    Loger.SetSynchronous(false);
    EXPECT_TRUE(Loger.HasThread());
    Loger.SetSynchronous(true); // does not stop a running thread
    EXPECT_TRUE(Loger.HasThread());
    // Switching the logger off is what ends the thread.
    Loger.SetActive(false);
    EXPECT_FALSE(Loger.HasThread());
}

TEST(ZRLogerThread, TheWriterThreadWritesEveryBatchAndWhatIsLeftWhenStopped) {
    TTempDir Dir;
    TZRLoger Loger;
    Loger.SetFileName(Dir / "a.log");
    Loger.SetActive(true);
    ASSERT_TRUE(Loger.HasThread());

    // Four producers with 200 records each. Every record is two Write calls under one guard, so
    // its two halves must stay together in the file.
    constexpr int Threads = 4;
    constexpr int Records = 200;
    std::vector<std::thread> Producers;
    for (int t = 0; t < Threads; ++t) {
        Producers.emplace_back([&Loger, t] {
            for (int r = 0; r < Records; ++r) {
                TZRLockGuard Guard(Loger);
                Loger.Write("<" + std::to_string(t) + ":");
                Loger.Write(std::to_string(r) + ">\n");
            }
        });
    }
    for (auto& Producer : Producers) {
        Producer.join();
    }
    // The thread flushes on its own, without a stop.
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(Dir / "a.log") && Loger.PendingSize() == 0; }));

    {
        // This record is still pending when SetActive(false) runs, which checks that stopping
        // writes what is left.
        TZRLockGuard Guard(Loger);
        Loger.Write("last\n");
    }
    Loger.SetActive(false);
    EXPECT_FALSE(Loger.HasThread());

    const std::string Content = ReadFile(Dir / "a.log");
    ASSERT_EQ(Content.rfind(BOM, 0), 0U);
    // Skip the three-byte mark.
    std::istringstream Lines(Content.substr(3));
    std::vector<int> Next(Threads, 0);
    std::string Line;
    int Count = 0;
    // Records from different producers may interleave, but each producer's numbers must arrive in
    // order with none missing; reading stops at the "last" line.
    while (std::getline(Lines, Line) && Line != "last") {
        int t = -1;
        int r = -1;
        ASSERT_EQ(std::sscanf(Line.c_str(), "<%d:%d>", &t, &r), 2) << Line;
        ASSERT_TRUE(t >= 0 && t < Threads);
        EXPECT_EQ(r, Next[static_cast<std::size_t>(t)]++); // each producer's order kept
        ++Count;
    }
    // 800 records in all, followed by "last".
    EXPECT_EQ(Count, Threads * Records);
    EXPECT_EQ(Line, "last");
}

TEST(ZRLogerThread, AWriteErrorInTheThreadSwitchesItOffWithoutHanging) {
    TTempDir Dir;
    fs::create_directory(Dir / "a.log");
    TZRLoger Loger;
    Loger.SetFileName(Dir / "a.log");
    Loger.RetryCount = 2;
    // Retries return at once, so the thread fails quickly.
    Loger.SleepFunction = [](std::int32_t) {};
    Loger.SetActive(true);
    {
        TZRLockGuard Guard(Loger);
        Loger.Write("lost");
    }
    // The thread's failure shows only as Active turning false; WaitUntil bounds the wait.
    ASSERT_TRUE(WaitUntil([&] { return !Loger.Active(); }));
    EXPECT_EQ(Loger.LastError().rfind("Error write to file", 0), 0U);

    // Switched on again with a good name, a new thread writes.
    fs::remove(Dir / "a.log");
    // Switching on again after the thread switched itself off starts a new thread.
    Loger.SetActive(true);
    EXPECT_TRUE(Loger.HasThread());
    {
        TZRLockGuard Guard(Loger);
        Loger.Write("kept");
    }
    Loger.SetActive(false);
    // A plain TZRLoger has no OnFileCreated handler, so only the mark comes before the record.
    EXPECT_EQ(ReadFile(Dir / "a.log"), BOM + "kept");
}

TEST(ZRLogerThread, DestroyingAnActiveLogerWritesWhatIsLeft) {
    TTempDir Dir;
    {
        TZRLoger Loger;
        Loger.SetFileName(Dir / "a.log");
        Loger.SetActive(true);
        // Guard is declared after Loger, so it is released first. The logger's destructor then
        // writes the record still pending.
        TZRLockGuard Guard(Loger);
        Loger.Write("pending");
    }
    EXPECT_EQ(ReadFile(Dir / "a.log"), BOM + "pending");
}
