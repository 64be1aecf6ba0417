#include "iscsilib/Logging.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/time.h>

#include "iscsilib/ExcBase.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::logging {
namespace {

std::mutex g_SinkMutex;
sink_t g_Sink;  // guarded by g_SinkMutex; empty means the default sink
std::atomic<int> g_Level{static_cast<int>(ELevel::Info)};

void DefaultSink(ELevel level, const std::string& section, const std::string& text) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    // One fprintf per line, so lines of concurrent threads do not interleave.
    std::fprintf(stderr, "%s.%03ld %-7s %s: %s\n", stamp, static_cast<long>(now.tv_usec / 1000),
                 LevelName(level), section.c_str(), text.c_str());
}

// Log lines carry text that initiators choose (target names, login keys): control characters
// are written as \xNN, so that such text cannot break a line or forge another one.
std::string OneLine(const std::string& text) {
    const auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    if (std::none_of(text.begin(), text.end(), isControl)) {
        return text;
    }
    std::string line;
    line.reserve(text.size() + 16);
    for (const char c : text) {
        if (isControl(c)) {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(c));
            line += escaped;
        } else {
            line += c;
        }
    }
    return line;
}

}  // namespace

void SetSink(sink_t sink) {
    std::lock_guard<std::mutex> lock(g_SinkMutex);
    g_Sink = std::move(sink);
}

void SetLevel(ELevel level) {
    g_Level = static_cast<int>(level);
}

ELevel GetLevel() {
    return static_cast<ELevel>(g_Level.load());
}

bool IsEnabled(ELevel level) {
    return static_cast<int>(level) >= g_Level.load();
}

const char* LevelName(ELevel level) {
    switch (level) {
        case ELevel::Trace:
            return "trace";
        case ELevel::Info:
            return "info";
        case ELevel::Warning:
            return "warning";
        case ELevel::Error:
            return "error";
    }
    return "?";
}

void ILogSection::err(const std::string& text, const std::exception& e) const {
    Write(ELevel::Error, text + " " + exc::DescribeExc(e));
}

void ILogSection::err(const std::string& format,
                      const std::string& arg,
                      const std::exception& e) const {
    err(util::str_format(format, {arg}), e);
}

void log_section_t::Write(ELevel level, const std::string& text) const {
    if (!IsEnabled(level)) {
        return;
    }
    sink_t sink;
    {
        std::lock_guard<std::mutex> lock(g_SinkMutex);
        sink = g_Sink;
    }
    const std::string line = OneLine(text);
    if (sink) {
        sink(level, m_Name, line);
    } else {
        DefaultSink(level, m_Name, line);
    }
}

trace_t::trace_t(const ILogSection& section, const std::string& text)
    : m_Section(section), m_Text(text) {
    m_Section.info(m_Text);
}

trace_t::~trace_t() {
    if (!m_Closed) {
        m_Section.tr(m_Text + " Not completed.");
    }
}

void trace_t::ok(const std::string& text) {
    m_Closed = true;
    m_Section.info(text);
}

}  // namespace iscsilib::logging
