/*
 * Implements the formatting helpers and the error throwers that the templates in Util.h call.
 */
#include "iscsilib/support/Util.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <vector>

#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::util {

std::string str_format(boost::string_ref format, std::initializer_list<boost::string_ref> args) {
    const std::vector<boost::string_ref> values(args);
    std::string out;
    out.reserve(format.size() + 16);
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // One pass over the format, so a "%1" inside an argument is not expanded again. "[%1] %3"
        // with the single argument "a" gives "[a] %3", and "%12" is argument 1 followed by "2".
        if (c == '%' && i + 1 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '9') {
            const std::size_t index = static_cast<std::size_t>(format[i + 1] - '1');
            if (index < values.size()) {
                out.append(values[index].data(), values[index].size());
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

std::string hexstr64(std::uint64_t value) {
    // Sixteen digits and the terminating zero.
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string type_name(const std::type_info& type) {
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Defined here because RuntimeExc.h itself includes Util.h.
void throw_cast_error(const std::type_info& from, const std::type_info& to) {
    throw exc::CRuntimeExc("Unable to cast value from [%1] to [%2].", type_name(from),
                           type_name(to));
}

void throw_number_error(const std::string& text) {
    throw exc::CRuntimeExc("Invalid number [%1].", text);
}

}  // namespace iscsilib::util
