// CIScsiExc: the base error of the library's iSCSI layer.
#pragma once

#include <memory>
#include <string>

#include "iscsilib/ExcBase.h"

namespace iscsilib {

class CIScsiExc : public exc::exc_base_t {
public:
    explicit CIScsiExc(const std::string& message) : exc::exc_base_t(message) {}
    ~CIScsiExc() override;

    std::shared_ptr<exc::exc_base_t> Clone() const override;
    [[noreturn]] void Generate() const override;
};

}  // namespace iscsilib
