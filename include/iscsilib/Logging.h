// logging: one line per call, under a named section. The host may install its own sink and
// level; the default sink writes "time level section: text" to standard error, each line with
// one write. Every line reaches the sink whole and alone: control characters are escaped as
// \xNN and text beyond kMaxLineBytes is cut with a mark. The trace level is off by default.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

namespace iscsilib::logging {

enum class ELevel { Trace = 0, Info = 1, Warning = 2, Error = 3 };

// The most text of one line a sink receives, before the cut mark.
constexpr std::size_t kMaxLineBytes = 4096;

using sink_t =
    std::function<void(ELevel level, const std::string& section, const std::string& text)>;

// Replaces the sink; an empty function restores the default one. Thread-safe: lines are written
// while other threads log, and once SetSink returns no thread is still inside the previous
// sink. A sink must not call SetSink itself.
void SetSink(sink_t sink);
// Lines below this level are dropped. Default: Info.
void SetLevel(ELevel level);
ELevel GetLevel();
bool IsEnabled(ELevel level);
const char* LevelName(ELevel level);

// The interface the library logs through.
class ILogSection {
public:
    virtual ~ILogSection() = default;
    virtual void Write(ELevel level, const std::string& text) const = 0;

    void tr(const std::string& text) const { Write(ELevel::Trace, text); }
    void info(const std::string& text) const { Write(ELevel::Info, text); }
    void warn(const std::string& text) const { Write(ELevel::Warning, text); }
    void err(const std::string& text) const { Write(ELevel::Error, text); }
    // The text, then the exception's message and trace.
    void err(const std::string& text, const std::exception& e) const;
    // "%1" of the format filled with the argument, then the exception.
    void err(const std::string& format, const std::string& arg, const std::exception& e) const;
};

class log_section_t : public ILogSection {
public:
    explicit log_section_t(std::string name) : m_Name(std::move(name)) {}
    void Write(ELevel level, const std::string& text) const override;

private:
    std::string m_Name;
};

// A scope that logs its opening text and, when ok() is called, its successful close.
class trace_t {
public:
    trace_t(const ILogSection& section, const std::string& text);
    ~trace_t();
    trace_t(const trace_t&) = delete;
    trace_t& operator=(const trace_t&) = delete;

    void ok(const std::string& text);

private:
    const ILogSection& m_Section;
    std::string m_Text;
    bool m_Closed = false;
};

}  // namespace iscsilib::logging
