#include <gtest/gtest.h>

#include <iscsilib/Logging.h>
#include <iscsilib/support/RuntimeExc.h>
#include <iscsilib/support/iscsilib_logging.h>

#include "fakes/RecordingLogSink.h"

namespace iscsilib {
namespace {

TEST(Logging, TraceIsOffByDefaultAndLinesGoToTheIscsiSection) {
    EXPECT_EQ(logging::GetLevel(), logging::ELevel::Info);
    fakes::CRecordingLogSink log(logging::GetLevel());
    IscsiLog().tr("hidden");
    IscsiLog().err("Failed.", exc::CRuntimeExc("No LU found."));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Section, "iscsi");
    EXPECT_EQ(lines[0].Text, "Failed. No LU found.");
}

TEST(Logging, ControlCharactersCannotBreakALine) {
    fakes::CRecordingLogSink log(logging::ELevel::Info);
    IscsiLog().info("Requested connection to target: [a\n2026-12-22 error iscsi: forged\x1b].");
    EXPECT_EQ(log.At(logging::ELevel::Info),
              (std::vector<std::string>{
                  "Requested connection to target: [a\\x0a2026-12-22 error iscsi: forged\\x1b]."}));
}

TEST(Logging, TraceScopeLogsOpeningAndSuccessfulClose) {
    fakes::CRecordingLogSink log(logging::ELevel::Info);
    {
        logging::trace_t scope(IscsiLog(), "Starting.");
        scope.ok("Started.");
    }
    EXPECT_EQ(log.At(logging::ELevel::Info), (std::vector<std::string>{"Starting.", "Started."}));
}

}  // namespace
}  // namespace iscsilib
