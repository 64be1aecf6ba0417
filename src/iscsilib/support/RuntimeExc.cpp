/*
 * Copies and rethrows the library's exceptions without slicing: each class names itself in Clone
 * and Generate, so a copy made through exc_base_t keeps its concrete type, which RegenTraceExc
 * relies on.
 */
#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::exc {

std::shared_ptr<exc_base_t> CRuntimeExc::Clone() const {
    return std::make_shared<CRuntimeExc>(*this);
}

void CRuntimeExc::Generate() const {
    throw *this;
}

std::shared_ptr<exc_base_t> CEndOfStreamExc::Clone() const {
    return std::make_shared<CEndOfStreamExc>(*this);
}

void CEndOfStreamExc::Generate() const {
    throw *this;
}

void RegenTraceExc(const std::string& text, const std::exception& e) {
    std::shared_ptr<exc_base_t> copy;
    if (const auto* base = dynamic_cast<const exc_base_t*>(&e)) {
        // The caught exception is const, so the trace line goes on a copy.
        copy = base->Clone();
    } else {
        copy = std::make_shared<CRuntimeExc>(e.what());
    }
    copy->AddTraceRegenExc(text);
    copy->Generate();
    std::terminate();  // Generate() always throws
}

}  // namespace iscsilib::exc
