// CUnitCompletion: how an asynchronous logical unit (IAsyncLunDevice) reports the end of one
// submitted operation. The library creates one per submission and passes it to the unit; the
// unit calls Complete or Fail exactly once, on any thread, at once inside the submission or
// later. Copies share one state: the first call wins, every later call is refused (returns
// false and does nothing). A completion that the unit drops without calling it fails the
// operation with LogicalUnitFailure when its last copy goes.
//
// The library's handler never blocks and never calls back into the unit, so a unit may call
// Complete from its own I/O thread while holding nothing of the library.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "iscsilib/ScsiExc.h"

namespace iscsilib::target {

class CUnitCompletion {
public:
    // Called once with null for GOOD or with the error the operation ended with.
    using Handler = std::function<void(const CScsiExc* error)>;

    // An empty completion: every call is refused. Handy for units' own placeholders.
    CUnitCompletion() = default;
    explicit CUnitCompletion(Handler handler);

    // The operation ended with GOOD.
    bool Complete();
    // The operation failed; the initiator gets CHECK CONDITION with error's sense data (for a
    // miscompare, its INFORMATION is the offset of the first byte that differed).
    bool Fail(const CScsiExc& error);
    bool Fail(CScsiExc::EScsiError kind, const std::string& text);
    // True once Complete or Fail has been called on any copy.
    bool IsDone() const;

private:
    struct SState;
    bool Finish(const CScsiExc* error);

    std::shared_ptr<SState> m_State;
};

}  // namespace iscsilib::target
