// util: text formatting and conversions used throughout the library.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>
#include <typeinfo>

#include <boost/utility/string_ref.hpp>

namespace iscsilib::util {

// Replaces "%1" .. "%9" in the format by the arguments; other text is copied unchanged.
std::string str_format(boost::string_ref format, std::initializer_list<boost::string_ref> args);

// Decimal (or, for strings, unchanged) text of a value.
template <class T>
std::string str(const T& value) {
    std::ostringstream out;
    if constexpr (std::is_same<T, unsigned char>::value || std::is_same<T, signed char>::value ||
                  std::is_same<T, char>::value) {
        out << static_cast<int>(value);
    } else {
        out << value;
    }
    return out.str();
}
inline std::string str(const std::string& value) {
    return value;
}
inline std::string str(const char* value) {
    return value;
}

// Sixteen lower-case hexadecimal digits.
std::string hexstr64(std::uint64_t value);

// Readable name of a type ("unsigned long" rather than the mangled "m").
std::string type_name(const std::type_info& type);

[[noreturn]] void throw_cast_error(const std::type_info& from, const std::type_info& to);
[[noreturn]] void throw_number_error(const std::string& text);

// Narrowing that throws "Unable to cast value from [%1] to [%2]." when the value does not fit.
template <class To, class From>
To safe_cast(From value) {
    static_assert(std::is_integral<To>::value && std::is_integral<From>::value, "integers only");
    const To result = static_cast<To>(value);
    if (static_cast<From>(result) != value || ((result < To{}) != (value < From{}))) {
        throw_cast_error(typeid(From), typeid(To));
    }
    return result;
}

// Decimal parse of a whole string; anything else raises "Invalid number [%1].".
template <class T>
T fromStr(const std::string& text) {
    static_assert(std::is_integral<T>::value, "integers only");
    std::size_t used = 0;
    unsigned long long parsed = 0;
    try {
        if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
            throw_number_error(text);
        }
        parsed = std::stoull(text, &used, 10);
    } catch (const std::logic_error&) {
        throw_number_error(text);
    }
    if (used != text.size() ||
        parsed > static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
        throw_number_error(text);
    }
    return static_cast<T>(parsed);
}

}  // namespace iscsilib::util
