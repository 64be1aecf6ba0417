// SPair and the text helpers: the key=value parser over a raw buffer, and small formatting
// helpers used by diagnostics of the SCSI layer.
#pragma once

#include <list>
#include <string>

// One key and its value from the text of a Login or Text PDU.
struct SPair {
    std::string Key;
    std::string Value;
};

inline bool operator==(const SPair& a, const SPair& b) {
    return a.Key == b.Key && a.Value == b.Value;
}

namespace iscsilib {

// Parses length bytes of key=value text (pairs ended by NUL) and appends the pairs to list.
// Only the first "=" of a pair separates; further "=" are dropped; NULs before a key are
// skipped; a pair without its closing NUL at the end is discarded.
void buf2pairsList(const char* buffer, int length, std::list<SPair>& list);

// Lower-case hexadecimal digits without prefix or leading zeros, as "%x".
std::string Hex2Str(unsigned int value);

// printf-style formatting; results of any length are returned whole.
std::string FStr(const char* format, ...) __attribute__((format(printf, 1, 2)));

// count blanks.
std::string FSpace(unsigned int count);

}  // namespace iscsilib
