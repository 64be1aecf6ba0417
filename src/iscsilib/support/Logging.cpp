#include "iscsilib/Logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <sys/time.h>
#include <unistd.h>

#include "iscsilib/ExcBase.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::logging {
namespace {

// Shared while a line is written, exclusive while the sink is replaced: once SetSink returns,
// no thread is inside the old sink any more, so a host may destroy what it captured.
std::shared_mutex g_SinkMutex;
sink_t g_Sink;  // guarded by g_SinkMutex; empty means the default sink
std::atomic<int> g_Level{static_cast<int>(ELevel::Info)};
std::mutex g_StderrMutex;  // one line at a time on standard error
// SetSink calls waiting for a line being written to leave the old sink.
std::atomic<std::size_t> g_WaitingReplacements{0};

void DefaultSink(ELevel level, const std::string& section, const std::string& text) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    const std::size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + n, sizeof(stamp) - n, ".%03ld %-7s ",
                  static_cast<long>(now.tv_usec / 1000), LevelName(level));
    const std::string line = stamp + section + ": " + text + "\n";
    // The whole line in one write(2) (stdio would cut a long line into pieces of its buffer
    // size), under a lock, so that lines of concurrent threads never interleave.
    std::lock_guard<std::mutex> lock(g_StderrMutex);
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // nowhere to log to
        }
        done += static_cast<std::size_t>(written);
    }
}

// Log lines carry text that initiators choose (target names, login keys): control characters
// are written as \xNN, so that such text cannot break a line or forge another one, and text
// beyond kMaxLineBytes is cut with a mark that says how much was left out, so that one huge
// key cannot flood the log.
std::string OneLine(const std::string& text) {
    const auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    if (text.size() <= kMaxLineBytes && std::none_of(text.begin(), text.end(), isControl)) {
        return text;
    }
    std::string line;
    line.reserve(std::min(text.size(), kMaxLineBytes) + 40);
    std::size_t used = 0;
    for (; used < text.size() && line.size() < kMaxLineBytes; ++used) {
        const char c = text[used];
        if (isControl(c)) {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(c));
            line += escaped;
        } else {
            line += c;
        }
    }
    if (used < text.size()) {
        line += " [cut: " + std::to_string(text.size() - used) + " more bytes]";
    }
    return line;
}

}  // namespace

void SetSink(sink_t sink) {
    sink_t old;
    std::unique_lock<std::shared_mutex> lock(g_SinkMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // A line is being written: wait until it has left the old sink.
        ++g_WaitingReplacements;
        lock.lock();
        --g_WaitingReplacements;
    }
    old.swap(g_Sink);
    g_Sink = std::move(sink);
    lock.unlock();  // what the old sink captured is released outside the lock
}

std::size_t GetWaitingSinkReplacements() {
    return g_WaitingReplacements.load();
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
    const std::string line = OneLine(text);
    std::shared_lock<std::shared_mutex> lock(g_SinkMutex);
    if (g_Sink) {
        g_Sink(level, m_Name, line);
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
