// exc::exc_base_t: the root of the library's exceptions. A std::exception with a message and
// trace lines; callers that add context re-raise a copy with one more trace line
// (exc::RegenTraceExc), so the message stays the original one.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace iscsilib::exc {

class exc_base_t : public std::exception {
public:
    explicit exc_base_t(std::string message) : m_Message(std::move(message)) {}
    ~exc_base_t() override = default;

    const char* what() const noexcept override { return m_Message.c_str(); }

    // A copy of the most derived object.
    virtual std::shared_ptr<exc_base_t> Clone() const;
    // Throws a copy of the most derived object.
    [[noreturn]] virtual void Generate() const;

    void AddTraceRegenExc(const std::string& text) { m_Trace.push_back(text); }
    const std::vector<std::string>& GetTrace() const { return m_Trace; }
    // The message followed by the trace lines, newest first, separated by " <- ".
    std::string GetFullText() const;

private:
    std::string m_Message;
    std::vector<std::string> m_Trace;
};

// Message and trace of any exception, for logs.
std::string DescribeExc(const std::exception& e);

}  // namespace iscsilib::exc
