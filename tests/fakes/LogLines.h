// CLogLines: collects the library's log lines while it lives (it replaces the log sink and
// restores the default one when destroyed). Safe for lines written from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "iscsilib/support/Logging.h"

namespace iscsilib {

class CLogLines {
public:
    CLogLines() {
        logging::SetSink(
            [this](logging::ELevel level, const std::string&, const std::string& text) {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Lines.push_back({level, text});
            });
    }
    ~CLogLines() { logging::SetSink(nullptr); }
    CLogLines(const CLogLines&) = delete;
    CLogLines& operator=(const CLogLines&) = delete;

    // The texts logged at the given level, in order.
    std::vector<std::string> At(logging::ELevel level) const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::string> texts;
        for (const auto& line : m_Lines) {
            if (line.first == level) {
                texts.push_back(line.second);
            }
        }
        return texts;
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<std::pair<logging::ELevel, std::string>> m_Lines;  // guarded by m_Mutex
};

}  // namespace iscsilib
