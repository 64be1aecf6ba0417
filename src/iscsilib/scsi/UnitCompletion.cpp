#include "iscsilib/UnitCompletion.h"

#include <utility>

namespace iscsilib::target {

struct CUnitCompletion::SState {
    explicit SState(Handler handler) : Call(std::move(handler)) {}
    SState(const SState&) = delete;
    SState& operator=(const SState&) = delete;

    // A unit that lets every copy go without completing would leave its command hanging for
    // ever: the command fails instead.
    ~SState() {
        if (!Done.exchange(true) && Call) {
            const CScsiExc dropped(CScsiExc::LogicalUnitFailure,
                                   "The logical unit dropped an operation without completing it.");
            Call(&dropped);
        }
    }

    std::atomic<bool> Done{false};
    Handler Call;  // touched only by whoever set Done
};

CUnitCompletion::CUnitCompletion(Handler handler)
    : m_State(std::make_shared<SState>(std::move(handler))) {}

bool CUnitCompletion::Complete() {
    return Finish(nullptr);
}

bool CUnitCompletion::Fail(const CScsiExc& error) {
    return Finish(&error);
}

bool CUnitCompletion::Fail(CScsiExc::EScsiError kind, const std::string& text) {
    const CScsiExc error(kind, text);
    return Finish(&error);
}

bool CUnitCompletion::IsDone() const {
    return !m_State || m_State->Done.load();
}

bool CUnitCompletion::Finish(const CScsiExc* error) {
    if (!m_State || m_State->Done.exchange(true)) {
        return false;
    }
    // The handler goes with its call, so what it holds (the command's buffers) is released
    // on this thread even while copies of the completion live on in the unit.
    Handler call = std::move(m_State->Call);
    m_State->Call = nullptr;
    if (call) {
        call(error);
    }
    return true;
}

}  // namespace iscsilib::target
