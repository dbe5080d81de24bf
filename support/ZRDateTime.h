#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The desktop date-time: days since 1899-12-30 00:00 as a double, local time; the fraction is
// the time of day.
using TDateTime = double;

// Days between the date-time epoch (1899-12-30) and the Unix epoch (1970-01-01).
inline constexpr double UnixDateDelta = 25569.0;
inline constexpr double MSecsPerDay = 86400000.0;

// The current local date and time, from the clock in force (the system clock unless a test set
// another one).
[[nodiscard]] TDateTime Now();

// Replaces the clock behind Now(); an empty function restores the system clock. Meant for tests;
// set it while no other thread reads the clock.
using TNowFunction = std::function<TDateTime()>;
void SetNowFunction(TNowFunction Clock);

// Builds a date-time from its parts (month 1-12, day 1-31, hour 0-23 ...). No range check beyond
// what the arithmetic needs.
[[nodiscard]] TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour = 0, int Minute = 0,
                                       int Second = 0, int MilliSecond = 0);

struct TDateTimeParts {
    int Year = 1899;
    int Month = 12;
    int Day = 30;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int MilliSecond = 0;
};
// Splits a date-time into its parts, rounded to the nearest millisecond.
[[nodiscard]] TDateTimeParts DecodeDateTime(TDateTime Value);

// Conversions between a UTC instant and the local date-time.
[[nodiscard]] TDateTime UnixNsToDateTime(std::int64_t UnixNs);
[[nodiscard]] TDateTime SystemTimeToDateTime(std::chrono::system_clock::time_point Time);

// Formats a date-time. Letters (case-insensitive): yyyy / yy year, mm / m month, dd / d day,
// hh / h hour (24-hour clock), nn / n minute, ss / s second, zzz / z millisecond; ":" is the time
// separator and "/" the date separator; text in "..." or '...' is copied without its quotes;
// every other character is copied.
[[nodiscard]] std::string FormatDateTime(std::string_view Format, TDateTime Value);
