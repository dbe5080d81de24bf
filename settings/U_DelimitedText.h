#pragma once

#include <string>
#include <string_view>
#include <vector>

// The delimited text of a string list in its non-strict form: the "Domains" setting, the domain
// page's lines and the port publication all read and write lists this way, so there is exactly
// one implementation.
//
// Splitting: characters with codes of 32 or below are skipped before and after each entry; an
// entry that starts with Quote runs to the matching closing one (a doubled Quote inside stands
// for one); any other entry runs to the next Delimiter or the next character with a code of 32
// or below; a Delimiter directly after another, or a trailing one, gives an empty entry. An empty
// or blank text gives no entries.
[[nodiscard]] std::vector<std::string> DelimitedSplit(std::string_view Text, char Delimiter = ';',
                                                      char Quote = '"');

// Joining: the items separated by Delimiter; an item holding a character with a code of 32 or
// below, Quote or Delimiter is written between Quotes with each inner Quote doubled; a list of
// exactly one empty item is written as two Quotes so that it reads back as one item.
[[nodiscard]] std::string DelimitedJoin(const std::vector<std::string>& Items, char Delimiter = ';',
                                        char Quote = '"');
