/*
 * Reads and writes the delimited list text described in the header. DelimitedSplit makes a single
 * forward scan with one index, and DelimitedJoin makes one pass per item. Both share IsBreak, so
 * any item that contains a blank is quoted when joined and therefore reads back whole.
 */
#include "settings/U_DelimitedText.h"

namespace {

// Blank or control character; UTF-8 bytes above 127 are ordinary text.
bool IsBreak(char C) noexcept {
    return static_cast<unsigned char>(C) <= 32;
}

} // namespace

std::vector<std::string> DelimitedSplit(std::string_view Text, char Delimiter, char Quote) {
    std::vector<std::string> Items;
    const std::size_t Len = Text.size();
    std::size_t I = 0;
    bool NotFirst = false;
    while (I < Len) {
        // A delimiter is consumed only before a later entry; a leading one is read as an empty
        // first entry instead, because the unquoted scan stops at it at once, so ";a" gives "" and
        // "a".
        if (NotFirst && Text[I] == Delimiter) {
            ++I;
        }
        while (I < Len && IsBreak(Text[I])) {
            ++I;
        }
        if (I < Len) {
            if (Text[I] == Quote) {
                std::string Item;
                std::size_t J = I + 1;
                while (J < Len) {
                    if (Text[J] == Quote) {
                        if (J + 1 < Len && Text[J + 1] == Quote) {
                            Item += Quote;
                            J += 2;
                            continue;
                        }
                        break;
                    }
                    Item += Text[J];
                    ++J;
                }
                Items.push_back(std::move(Item));
                I = J + 1; // past the closing quote (or the end of an unclosed one)
            } else {
                std::size_t J = I;
                // Blanks end an unquoted entry just as the delimiter does, so "a b" splits into
                // "a" and "b".
                while (J < Len && !IsBreak(Text[J]) && Text[J] != Delimiter) {
                    ++J;
                }
                Items.emplace_back(Text.substr(I, J - I));
                I = J;
            }
        } else if (NotFirst) {
            // So "a;" gives "a" and "".
            Items.emplace_back(); // a trailing delimiter ends with an empty entry
        }
        while (I < Len && IsBreak(Text[I])) {
            ++I;
        }
        NotFirst = true;
    }
    return Items;
}

std::string DelimitedJoin(const std::vector<std::string>& Items, char Delimiter, char Quote) {
    std::string Result;
    for (std::size_t N = 0; N < Items.size(); ++N) {
        const std::string& S = Items[N];
        bool NeedsQuotes = false;
        for (char C : S) {
            if (IsBreak(C) || C == Quote || C == Delimiter) {
                NeedsQuotes = true;
                break;
            }
        }
        if (NeedsQuotes) {
            Result += Quote;
            for (char C : S) {
                // Each inner quote is doubled, so a"b is written as "a""b".
                if (C == Quote) {
                    Result += Quote;
                }
                Result += C;
            }
            Result += Quote;
        } else {
            Result += S;
        }
        if (N + 1 < Items.size()) {
            Result += Delimiter;
        }
    }
    if (Result.empty() && Items.size() == 1) {
        Result.assign(2, Quote);
    }
    return Result;
}
