/*
 * Copies an error and throws it again with its own type kept.
 */
#include "iscsilib/IScsiExc.h"

namespace iscsilib {

CIScsiExc::~CIScsiExc() = default;

std::shared_ptr<exc::exc_base_t> CIScsiExc::Clone() const {
    return std::make_shared<CIScsiExc>(*this);
}

void CIScsiExc::Generate() const {
    throw *this;
}

}  // namespace iscsilib
