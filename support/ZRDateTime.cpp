/*
 * Converts between a double day count (whole days from the date-time epoch plus a fraction of a
 * day) and civil dates, clocks and text. Now() reads the system clock unless a test has installed
 * another clock function behind a mutex. Instants go through UnixNsToDateTime, which applies the
 * platform's local UTC offset. EncodeDateTime and DecodeDateTime work through whole days since
 * 1970-01-01 and a millisecond count within the day. FormatDateTime decodes once, then walks the
 * format string and replaces runs of pattern letters with zero-padded fields.
 */
#include "support/ZRDateTime.h"

#include "platform/Platform.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

// Guards the clock function; any thread may read the time while a test swaps the clock.
std::mutex GClockLock;
TNowFunction GClock; // empty = the system clock

constexpr std::int64_t MSecsPerDayInt = 86'400'000;

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t Y, unsigned M, unsigned D) {
    // The year is counted from March, so February and its leap day fall at the year's end. For
    // 1970-01-01 this gives Y 1969, era 4, yoe 369, doy 306 and doe 135080, and the result is
    // 4*146097 + 135080 - 719468 = 0.
    Y -= M <= 2 ? 1 : 0;
    const std::int64_t era = (Y >= 0 ? Y : Y - 399) / 400;
    const auto yoe = static_cast<unsigned>(Y - era * 400);
    const unsigned doy = (153 * (M > 2 ? M - 3 : M + 9) + 2) / 5 + D - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t Z, int& Y, int& M, int& D) {
    Z += 719468;
    // Negative day counts are floored into the era below, not truncated toward zero. This keeps
    // doe in the 0..146096 range of a 400-year cycle.
    const std::int64_t era = (Z >= 0 ? Z : Z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(Z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    D = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    M = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    Y = static_cast<int>(y + (M <= 2 ? 1 : 0));
}

std::int64_t FloorDiv(std::int64_t A, std::int64_t B) {
    std::int64_t q = A / B;
    // The quotient is rounded toward minus infinity. FloorDiv(-1, 1000) gives -1, where plain
    // division gives 0, so instants before 1970 land on the previous day.
    if ((A % B != 0) && ((A < 0) != (B < 0))) {
        --q;
    }
    return q;
}

std::string Padded(int Value, int Digits) {
    char buffer[16];
    // The width comes from Digits. With 1 there is no padding, so month 3 prints as "3" for "m"
    // and as "03" for "mm".
    std::snprintf(buffer, sizeof buffer, "%0*d", Digits, Value);
    return buffer;
}

} // namespace

TDateTime Now() {
    TNowFunction clock;
    {
        std::lock_guard guard(GClockLock);
        // The function is copied under the lock and called outside it, so a slow clock, or one
        // that calls SetNowFunction itself, never holds GClockLock.
        clock = GClock;
    }
    if (clock) {
        return clock();
    }
    return SystemTimeToDateTime(std::chrono::system_clock::now());
}

void SetNowFunction(TNowFunction Clock) {
    std::lock_guard guard(GClockLock);
    GClock = std::move(Clock);
}

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second,
                         int MilliSecond) {
    const std::int64_t days =
        DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day));
    const std::int64_t ms =
        ((static_cast<std::int64_t>(Hour) * 60 + Minute) * 60 + Second) * 1000 + MilliSecond;
    // The time of day becomes the fraction. EncodeDateTime(1970, 1, 1, 12) = 0 + 25569 + 43200000
    // / 86400000 = 25569.5. An hour of 24 or more simply carries the value into the following
    // days.
    return static_cast<double>(days) + UnixDateDelta + static_cast<double>(ms) / MSecsPerDay;
}

TDateTimeParts DecodeDateTime(TDateTime Value) {
    const auto total =
        static_cast<std::int64_t>(std::llround((Value - UnixDateDelta) * MSecsPerDay));
    // Flooring keeps ms in 0..86399999 for dates before 1970 as well. For example, 25569.5 gives
    // days 0 and ms 43200000, which is 12:00:00.000.
    const std::int64_t days = FloorDiv(total, MSecsPerDayInt);
    auto ms = total - days * MSecsPerDayInt;
    TDateTimeParts parts;
    CivilFromDays(days, parts.Year, parts.Month, parts.Day);
    parts.MilliSecond = static_cast<int>(ms % 1000);
    ms /= 1000;
    parts.Second = static_cast<int>(ms % 60);
    ms /= 60;
    parts.Minute = static_cast<int>(ms % 60);
    parts.Hour = static_cast<int>(ms / 60);
    return parts;
}

TDateTime UnixNsToDateTime(std::int64_t UnixNs) {
    const std::int64_t seconds = FloorDiv(UnixNs, 1'000'000'000);
    // The offset is looked up for the instant's own second, so a daylight-saving change is applied
    // at the instant it covers.
    const std::int64_t localMs =
        FloorDiv(UnixNs, 1'000'000) + krx::platform::LocalUtcOffsetSeconds(seconds) * 1000;
    const std::int64_t days = FloorDiv(localMs, MSecsPerDayInt);
    const std::int64_t msOfDay = localMs - days * MSecsPerDayInt;
    return static_cast<double>(days) + UnixDateDelta + static_cast<double>(msOfDay) / MSecsPerDay;
}

TDateTime SystemTimeToDateTime(std::chrono::system_clock::time_point Time) {
    return UnixNsToDateTime(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Time.time_since_epoch()).count());
}

std::string FormatDateTime(std::string_view Format, TDateTime Value) {
    const TDateTimeParts p = DecodeDateTime(Value);
    std::string out;
    std::size_t i = 0;
    // Length of the run of the same letter (ignoring case) starting at i.
    auto run = [&](char Letter) {
        std::size_t n = 0;
        while (i + n < Format.size() &&
               std::tolower(static_cast<unsigned char>(Format[i + n])) == Letter) {
            ++n;
        }
        return n;
    };
    while (i < Format.size()) {
        const char c = Format[i];
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t n = 0;
        switch (lower) {
        case 'y':
            n = run('y');
            // One or two y's print the last two digits of the year; three or more print four
            // digits.
            out += n <= 2 ? Padded(p.Year % 100, 2) : Padded(p.Year, 4);
            break;
        case 'm':
            // A run is consumed at most two letters at a time, and any further letters of the run
            // start a new field.
            n = std::min<std::size_t>(run('m'), 2);
            out += Padded(p.Month, static_cast<int>(n));
            break;
        case 'd':
            n = std::min<std::size_t>(run('d'), 2);
            out += Padded(p.Day, static_cast<int>(n));
            break;
        case 'h':
            n = std::min<std::size_t>(run('h'), 2);
            out += Padded(p.Hour, static_cast<int>(n));
            break;
        case 'n':
            n = std::min<std::size_t>(run('n'), 2);
            out += Padded(p.Minute, static_cast<int>(n));
            break;
        case 's':
            n = std::min<std::size_t>(run('s'), 2);
            out += Padded(p.Second, static_cast<int>(n));
            break;
        case 'z':
            // Three or more z's give three padded digits. A shorter run consumes one letter per
            // millisecond field.
            n = run('z') >= 3 ? 3 : 1;
            out += Padded(p.MilliSecond, n == 3 ? 3 : 1);
            break;
        case '"':
        case '\'': {
            const auto close = Format.find(c, i + 1);
            const auto stop = close == std::string_view::npos ? Format.size() : close;
            out.append(Format.substr(i + 1, stop - i - 1));
            // An unclosed quote copies the rest of the format as literal text. For example, hh"h"
            // gives the hour followed by a literal h.
            n = (close == std::string_view::npos ? Format.size() : close + 1) - i;
            break;
        }
        default:
            // ":" and "/" are the user's time and date separators, here always ":" and "/".
            out += c;
            n = 1;
            break;
        }
        i += n;
    }
    return out;
}
