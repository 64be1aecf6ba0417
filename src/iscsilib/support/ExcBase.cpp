/*
 * Copies, rethrows and renders library exceptions; for other exceptions the text is just what().
 */
#include "iscsilib/ExcBase.h"

namespace iscsilib::exc {

std::shared_ptr<exc_base_t> exc_base_t::Clone() const {
    return std::make_shared<exc_base_t>(*this);
}

void exc_base_t::Generate() const {
    throw *this;
}

std::string exc_base_t::GetFullText() const {
    std::string text = m_Message;
    // Walks the trace from its last entry: message "m" with trace "a", "b" gives "m <- b <- a".
    for (auto it = m_Trace.rbegin(); it != m_Trace.rend(); ++it) {
        text += " <- ";
        text += *it;
    }
    return text;
}

std::string DescribeExc(const std::exception& e) {
    if (const auto* base = dynamic_cast<const exc_base_t*>(&e)) {
        return base->GetFullText();
    }
    return e.what();
}

}  // namespace iscsilib::exc
