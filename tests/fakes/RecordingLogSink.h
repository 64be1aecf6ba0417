// CRecordingLogSink: while it lives, every log line of the library is kept in memory instead of
// being written, at the given level and above, so tests can look for the lines they expect.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <iscsilib/Logging.h>

namespace iscsilib::fakes {

class CRecordingLogSink {
public:
    struct SLine {
        logging::ELevel Level;
        std::string Section;
        std::string Text;
    };

    explicit CRecordingLogSink(logging::ELevel level = logging::ELevel::Trace)
        : m_OldLevel(logging::GetLevel()) {
        logging::SetLevel(level);
        logging::SetSink(
            [this](logging::ELevel lineLevel, const std::string& section, const std::string& text) {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Lines.push_back(SLine{lineLevel, section, text});
            });
    }
    ~CRecordingLogSink() {
        logging::SetSink({});
        logging::SetLevel(m_OldLevel);
    }
    CRecordingLogSink(const CRecordingLogSink&) = delete;
    CRecordingLogSink& operator=(const CRecordingLogSink&) = delete;

    std::vector<SLine> Lines() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Lines;
    }
    // True if a line of the level on section "iscsi" contains text.
    bool Has(logging::ELevel level, const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const auto& line : m_Lines) {
            if (line.Level == level && line.Section == "iscsi" &&
                line.Text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The texts logged at exactly the given level, in order.
    std::vector<std::string> At(logging::ELevel level) const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::string> texts;
        for (const auto& line : m_Lines) {
            if (line.Level == level) {
                texts.push_back(line.Text);
            }
        }
        return texts;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.clear();
    }

private:
    const logging::ELevel m_OldLevel;
    mutable std::mutex m_Mutex;
    std::vector<SLine> m_Lines;  // guarded by m_Mutex
};

}  // namespace iscsilib::fakes
