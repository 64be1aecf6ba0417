// CTargetTransferTagAllocator: the Target Transfer Tags of one session's R2Ts: 1, 2, ...,
// 0xFFFFFFFE, 0, 1, ...; 0xFFFFFFFF, which means "no tag", is never handed out.
#pragma once

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

namespace iscsilib::target {

class CTargetTransferTagAllocator {
public:
    CTargetTransferTagAllocator() = default;
    // Starts the sequence at nextTag instead of 1 (to test the wrap without 2^32 calls).
    explicit CTargetTransferTagAllocator(unsigned int nextTag) : m_NextTag(nextTag) {}
    CTargetTransferTagAllocator(const CTargetTransferTagAllocator&) = delete;
    CTargetTransferTagAllocator& operator=(const CTargetTransferTagAllocator&) = delete;

    unsigned int AllocNewTag() {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        const unsigned int tag = m_NextTag;
        if (tag == 0xffffffff) {
            m_NextTag = 1;
            return 0;
        }
        m_NextTag = tag + 1;
        return tag;
    }

private:
    boost::mutex m_Mutex;
    unsigned int m_NextTag = 1;  // guarded by m_Mutex
};

}  // namespace iscsilib::target
