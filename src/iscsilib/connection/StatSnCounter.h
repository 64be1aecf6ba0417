// CStatSnCounter: the StatSN of one connection. Only the connection's loop that queues the
// connection's responses touches it, so it has no lock.
#pragma once

namespace iscsilib::target {

class CStatSnCounter {
public:
    explicit CStatSnCounter(unsigned int statSn) : m_StatSn(statSn) {}

    unsigned int Get() const { return m_StatSn; }
    void Increment() { ++m_StatSn; }

private:
    unsigned int m_StatSn;
};

}  // namespace iscsilib::target
