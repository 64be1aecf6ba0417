/*
 * Checks what reaches a log sink and how sinks are replaced. Most tests install a recording sink,
 * log through IscsiLog() and compare the captured lines; one sends the default sink's output to a
 * temporary file, and one blocks a thread inside a sink while another replaces it. Sink and level
 * are global to the process, so a test that changed them and did not put them back would affect
 * the ones after it.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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
    // The newline and the escape character each become four visible characters, so the forged text
    // stays inside the one line it came in.
    EXPECT_EQ(log.At(logging::ELevel::Info),
              (std::vector<std::string>{
                  "Requested connection to target: [a\\x0a2026-12-22 error iscsi: forged\\x1b]."}));
}

// A log line keeps at most 4096 bytes of its text.
constexpr std::size_t kLineBytes = 4096;

TEST(Logging, ALongLineIsCutWithAMarkThatCountsWhatWasLeftOut) {
    fakes::CRecordingLogSink log(logging::ELevel::Info);
    IscsiLog().info(std::string(kLineBytes, 'k'));
    IscsiLog().info(std::string(kLineBytes + 904, 'k'));
    // The limit counts bytes before escaping: 4095 letters and the control byte make 4096, so the
    // escape is kept whole, though it takes four characters, and the 4 bytes of "tail" are cut.
    IscsiLog().info(std::string(kLineBytes - 1, 'k') + "\x01tail");
    const auto lines = log.At(logging::ELevel::Info);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(kLineBytes, 'k'));
    EXPECT_EQ(lines[1], std::string(kLineBytes, 'k') + " [cut: 904 more bytes]");
    EXPECT_EQ(lines[2], std::string(kLineBytes - 1, 'k') + "\\x01 [cut: 4 more bytes]");
}

// Lines far longer than stdio's buffer, from several threads at once, each arrive whole on
// standard error.
TEST(Logging, DefaultSinkWritesEachLineWholeAndAlone) {
    char path[] = "/tmp/logging-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // Whatever stdio still holds for standard error must go out before the descriptor is swapped,
    // or it would land in the file and be counted as a log line.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
    {
        fakes::CRecordingLogSink quiet(logging::ELevel::Info);  // restores the level at the end
        // A null sink puts the default one, which writes to standard error, in place of the
        // recording sink installed just above.
        logging::SetSink(nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 20; ++i) {
                    // Each thread writes its own letter, so a piece of another thread's line
                    // inside this one shows up as a wrong character.
                    IscsiLog().info(std::string(20000, static_cast<char>('a' + t)));
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    // Done only after the threads are joined, so that no line is still on its way to the file.
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        const std::string tail = " [cut: " + std::to_string(20000 - kLineBytes) + " more bytes]";
        ASSERT_GT(line.size(), kLineBytes + tail.size());
        // Taken from the end, because the prefix before the text has no fixed length here. The
        // text must be 4096 copies of one letter, followed by the mark with 20000 - 4096 = 15904.
        const std::string text = line.substr(line.size() - kLineBytes - tail.size());
        EXPECT_EQ(text, std::string(kLineBytes, text[0]) + tail);
        EXPECT_NE(line.find(" info    iscsi: "), std::string::npos);
    }
    // Four threads with 20 lines each; a line split in two or joined to another would change the
    // count.
    EXPECT_EQ(count, 80);
    unlink(path);
}

TEST(Logging, TraceScopeLogsOpeningAndSuccessfulClose) {
    fakes::CRecordingLogSink log(logging::ELevel::Info);
    {
        logging::trace_t scope(IscsiLog(), "Starting.");
        // The closing line comes from ok(); leaving the scope afterwards adds no third one.
        scope.ok("Started.");
    }
    EXPECT_EQ(log.At(logging::ELevel::Info), (std::vector<std::string>{"Starting.", "Started."}));
}

// A host may destroy what its sink captured as soon as SetSink returns: a line being written
// meanwhile is finished first.
TEST(Logging, SetSinkReturnsOnlyOnceNoThreadIsInsideTheOldSink) {
    std::atomic<bool> inside{false};
    std::atomic<bool> leave{false};
    std::atomic<bool> replaced{false};
    // Polls for 10000 rounds of at least a millisecond and then reports the last state, so a
    // condition that never comes true fails the test instead of hanging it.
    const auto until = [](const std::function<bool()>& done) {
        for (int i = 0; i < 10000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };
    logging::SetSink([&](logging::ELevel, const std::string&, const std::string&) {
        inside = true;
        // Keeps the writer inside the sink until the test lets it go, which is the moment the
        // replacement has to wait for.
        until([&] { return leave.load(); });
        inside = false;
    });
    std::thread writer([] { IscsiLog().err("A line."); });
    ASSERT_TRUE(until([&] { return inside.load(); }));
    std::thread replacer([&] {
        logging::SetSink({});
        replaced = true;
    });
    // Either the replacement waits for the writer, or it went through beside it.
    EXPECT_TRUE(until([&] { return logging::GetWaitingSinkReplacements() == 1 || replaced; }));
    EXPECT_FALSE(replaced);
    EXPECT_TRUE(inside);
    // Must come before the joins: the replacer waits for the writer, and the writer waits for this
    // flag.
    leave = true;
    replacer.join();
    writer.join();
    EXPECT_TRUE(replaced);
    // The sink clears this flag as its last step, so false means that the call ran to its end.
    EXPECT_FALSE(inside);
    EXPECT_EQ(logging::GetWaitingSinkReplacements(), 0u);
}

}  // namespace
}  // namespace iscsilib
