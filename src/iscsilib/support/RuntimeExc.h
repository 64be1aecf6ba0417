// exc::CRuntimeExc: the library's runtime error, with "%1" and "%2" of its format filled from
// the arguments; exc::RegenTraceExc re-raises an exception with one more trace line.
#pragma once

#include <exception>
#include <string>

#include "iscsilib/ExcBase.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::exc {

class CRuntimeExc : public exc_base_t {
public:
    explicit CRuntimeExc(const std::string& message) : exc_base_t(message) {}
    template <class A1>
    CRuntimeExc(const std::string& format, const A1& a1)
        : exc_base_t(util::str_format(format, {util::str(a1)})) {}
    template <class A1, class A2>
    CRuntimeExc(const std::string& format, const A1& a1, const A2& a2)
        : exc_base_t(util::str_format(format, {util::str(a1), util::str(a2)})) {}

    std::shared_ptr<exc_base_t> Clone() const override;
    [[noreturn]] void Generate() const override;
};

// The peer closed the stream. Clean(): nothing of the read that found the end had arrived,
// so the stream ended between two messages rather than inside one.
class CEndOfStreamExc : public CRuntimeExc {
public:
    CEndOfStreamExc(const std::string& message, bool clean)
        : CRuntimeExc(message), m_Clean(clean) {}

    bool Clean() const { return m_Clean; }

    std::shared_ptr<exc_base_t> Clone() const override;
    [[noreturn]] void Generate() const override;

private:
    bool m_Clean;
};

// Throws e again (its most derived type when it is an exc_base_t, else a CRuntimeExc with its
// message) with text added to the trace.
[[noreturn]] void RegenTraceExc(const std::string& text, const std::exception& e);

}  // namespace iscsilib::exc
