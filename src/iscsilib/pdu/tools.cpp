/*
 * Splits NUL-terminated key=value text into pairs and formats small strings. The parser is a
 * two-state loop over the buffer, and the formatters hold no shared state.
 */
#include "iscsilib/pdu/tools.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace iscsilib {

void buf2pairsList(const char* buffer, int length, std::list<SPair>& list) {
    std::string key;
    std::string value;
    bool inValue = false;
    for (int i = 0; i < length; ++i) {
        const char c = buffer[i];
        if (!inValue) {
            if (c == '=') {
                inValue = true;
            } else if (c != '\0') {
                key.push_back(c);
            }
        } else if (c == '\0') {
            // A pair is stored only here, at the NUL that ends its value, so "a=b=c" plus NUL
            // yields key "a" and value "bc".
            list.push_back(SPair{std::move(key), std::move(value)});
            // A moved-from string has unspecified content, so both are cleared before the next
            // pair.
            key.clear();
            value.clear();
            inValue = false;
        } else if (c != '=') {
            value.push_back(c);
        }
    }
}

std::string Hex2Str(unsigned int value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

std::string FStr(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::string result;
    if (needed < 0) {
        result.clear();
    } else if (static_cast<std::size_t>(needed) < sizeof(text)) {
        result.assign(text, static_cast<std::size_t>(needed));
    } else {
        // A result of 512 characters or more lands here, since text also has to hold the closing
        // NUL.
        std::vector<char> big(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        result.assign(big.data(), static_cast<std::size_t>(needed));
    }
    va_end(again);
    return result;
}

std::string FSpace(unsigned int count) {
    return std::string(count, ' ');
}

}  // namespace iscsilib
