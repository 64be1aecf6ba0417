// ICmdSnCounter: read access to a session's command window, for responses that report
// ExpCmdSN and MaxCmdSN. Get is called from the connection's loop; it takes the counter's lock.
#pragma once

namespace iscsilib::target {

class ICmdSnCounter {
public:
    virtual ~ICmdSnCounter() = default;
    // Writes ExpCmdSN and MaxCmdSN, read together.
    virtual void Get(unsigned int& expCmdSn, unsigned int& maxCmdSn) const = 0;
};

}  // namespace iscsilib::target
