/*
 * Construction enters a write's task in the data channel and destruction takes it out under the
 * same tag; without a task the channel is never touched.
 */
#include "iscsilib/session/ScsiDataOutTaskRegistration.h"

namespace iscsilib::target {

CScsiDataOutTaskRegistration::CScsiDataOutTaskRegistration(
    std::shared_ptr<CScsiDataChannel> channel, std::shared_ptr<CScsiDataOutTask> task)
    : m_Channel(std::move(channel)), m_Task(std::move(task)) {
    // The parameter is already moved from, so only the member can be tested.
    if (m_Task) {
        m_Channel->RegisterInitiatorTask(m_Task, m_Task->GetInitiatorTaskTag());
    }
}

CScsiDataOutTaskRegistration::~CScsiDataOutTaskRegistration() {
    if (m_Task) {
        // The abort state is read at release, so a late abort still reaches the channel.
        m_Channel->UnregisterInitiatorTask(*m_Task, m_Task->GetInitiatorTaskTag(),
                                           m_Task->IsAborted());
    }
}

}  // namespace iscsilib::target
