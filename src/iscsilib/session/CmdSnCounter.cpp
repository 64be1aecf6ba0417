/*
 * Each method locks for its own step only, so a caller that checks a number and then advances the
 * window must keep the two together itself.
 */
#include "iscsilib/session/CmdSnCounter.h"

namespace iscsilib::target {

CCmdSnCounter::CCmdSnCounter(unsigned int initialCmdSn, unsigned int window)
    : m_ExpCmdSn(initialCmdSn), m_MaxCmdSn(initialCmdSn + window) {}

bool CCmdSnCounter::IsValidCommand(unsigned int cmdSn) const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    // Across the wrap, with 0xfffffffe expected and a maximum of 2, number 1 passes: it lies 3
    // past the first and 1 before the second.
    return !SerialLess(cmdSn, m_ExpCmdSn) && !SerialLess(m_MaxCmdSn, cmdSn);
}

void CCmdSnCounter::IncExpCmdSn() {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    ++m_ExpCmdSn;
}

void CCmdSnCounter::IncMaxCmdSn() {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    ++m_MaxCmdSn;
}

void CCmdSnCounter::Get(unsigned int& expCmdSn, unsigned int& maxCmdSn) const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    expCmdSn = m_ExpCmdSn;
    maxCmdSn = m_MaxCmdSn;
}

}  // namespace iscsilib::target
