// CCmdSnCounter: the command window of one session (RFC 3720, section 3.2.2.1): ExpCmdSN, the
// next CmdSN expected, and MaxCmdSN, the highest accepted. The session checks and advances
// ExpCmdSN on the connection's loops (inside its own lock) and opens the window on its thread
// after each command. Numbers compare in serial-number arithmetic (RFC 1982), so the window
// works across the 2^32 wrap. Its lock is always the innermost one.
#pragma once

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "iscsilib/connection/ICmdSnCounter.h"

namespace iscsilib::target {

// a < b in serial-number arithmetic modulo 2^32.
inline bool SerialLess(unsigned int a, unsigned int b) {
    return static_cast<int>(a - b) < 0;
}

class CCmdSnCounter : public ICmdSnCounter {
public:
    // ExpCmdSN = initial, MaxCmdSN = initial + window.
    CCmdSnCounter(unsigned int initialCmdSn, unsigned int window);
    CCmdSnCounter(const CCmdSnCounter&) = delete;
    CCmdSnCounter& operator=(const CCmdSnCounter&) = delete;

    // True when ExpCmdSN <= cmdSn <= MaxCmdSN. A closed window (MaxCmdSN = ExpCmdSN - 1, every
    // command the window allowed is outstanding) accepts nothing; commands outside it are
    // ignored by the session (RFC 3720, section 3.2.2.1), so this never raises.
    bool IsValidCommand(unsigned int cmdSn) const;
    void IncExpCmdSn();
    void IncMaxCmdSn();
    void Get(unsigned int& expCmdSn, unsigned int& maxCmdSn) const override;

private:
    mutable boost::mutex m_Mutex;
    unsigned int m_ExpCmdSn;  // guarded by m_Mutex
    unsigned int m_MaxCmdSn;  // guarded by m_Mutex
};

}  // namespace iscsilib::target
