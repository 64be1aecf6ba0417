// CLogCapture: collects the library's log lines for the lifetime of a test and restores the
// default sink afterwards. With ISCSILIB_TEST_LOG set in the environment the lines are also
// written to standard error.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "iscsilib/support/Logging.h"

namespace iscsilib::e2e {

class CLogCapture {
public:
    explicit CLogCapture(logging::ELevel level = logging::ELevel::Info)
        : m_OldLevel(logging::GetLevel()), m_Echo(std::getenv("ISCSILIB_TEST_LOG") != nullptr) {
        logging::SetLevel(level);
        logging::SetSink(
            [this](logging::ELevel lineLevel, const std::string& section, const std::string& text) {
                if (m_Echo)
                    std::fprintf(stderr, "[%s] %s: %s\n", logging::LevelName(lineLevel),
                                 section.c_str(), text.c_str());
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Lines.push_back(std::string(logging::LevelName(lineLevel)) + " " + section +
                                  ": " + text);
            });
    }
    ~CLogCapture() {
        logging::SetSink({});
        logging::SetLevel(m_OldLevel);
    }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Lines;
    }
    // Number of lines that contain text.
    int Count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return static_cast<int>(std::count_if(
            m_Lines.begin(), m_Lines.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    // Index of the first line containing text, or -1.
    int Find(const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (std::size_t i = 0; i < m_Lines.size(); ++i) {
            if (m_Lines[i].find(text) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

private:
    logging::ELevel m_OldLevel;
    const bool m_Echo;
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Lines;  // guarded by m_Mutex
};

}  // namespace iscsilib::e2e
