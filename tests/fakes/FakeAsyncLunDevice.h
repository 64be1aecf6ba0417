// CFakeAsyncLunDevice: an asynchronous unit in memory whose completions behave as a test asks:
// at once inside the submission, later on a thread of its own, twice, never (held until the
// test lets them go), dropped without a call, or failed with a given kind. Every submission is
// carried out on its memory before it completes, so reads return what was written. It records
// which submissions it got, by name ("read", "write", "flush", "unmap", "zeroes", "caw",
// "same"), so a test sees how a command reached it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <iscsilib/IAsyncLunDevice.h>

namespace iscsilib::fakes {

class CFakeAsyncLunDevice : public target::IAsyncLunDevice {
public:
    enum class EMode { Inline, Later, Twice, Never, Drop, Fail, Throw };

    CFakeAsyncLunDevice(std::uint64_t size, int blockSize) : m_Bytes(size, 0) {
        m_Info.Size = size;
        m_Info.BlockSize = blockSize;
        m_Info.CanUnmap = true;
        m_Info.CompletionTimeout = std::chrono::milliseconds(200);
    }
    ~CFakeAsyncLunDevice() override {
        for (auto& thread : m_Threads) {
            thread.join();
        }
    }

    void SetMode(EMode mode, target::CScsiExc::EScsiError kind = target::CScsiExc::WriteError) {
        m_Mode = mode;
        m_Kind = kind;
    }
    target::SAsyncLunInfo& Info() { return m_Info; }
    const std::vector<char>& Bytes() const { return m_Bytes; }
    int Submissions() const { return m_Submissions; }
    // The names of the submissions so far, and the same emptied.
    std::vector<std::string> TakeCalls() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::string> calls;
        calls.swap(m_Calls);
        return calls;
    }
    // What the second call of a Twice completion returned (it must be refused).
    bool SecondCallAccepted() const { return m_SecondAccepted; }
    // Waits until the completions made later, on threads of their own, have returned.
    void JoinLater() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            threads.swap(m_Threads);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    // Completes every held operation now, writing into the buffers it was given.
    void ReleaseHeld() {
        std::vector<std::pair<std::function<void()>, target::CUnitCompletion>> held;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            held.swap(m_Held);
        }
        for (auto& item : held) {
            item.first();
            item.second.Complete();
        }
    }

    target::SAsyncLunInfo GetInfo() override { return m_Info; }
    void SubmitRead(char* buffer,
                    std::uint64_t offset,
                    std::uint64_t count,
                    target::CUnitCompletion done) override {
        Finish(
            "read", [=] { std::memcpy(buffer, m_Bytes.data() + offset, count); }, std::move(done));
    }
    void SubmitWrite(const char* buffer,
                     std::uint64_t offset,
                     std::uint64_t count,
                     bool,
                     target::CUnitCompletion done) override {
        Finish(
            "write", [=] { std::memcpy(m_Bytes.data() + offset, buffer, count); }, std::move(done));
    }
    void SubmitFlush(std::uint64_t, std::uint64_t, target::CUnitCompletion done) override {
        Finish(
            "flush", [] {}, std::move(done));
    }
    void SubmitUnmap(std::uint64_t offset,
                     std::uint64_t count,
                     target::CUnitCompletion done) override {
        Finish(
            "unmap", [=] { std::memset(m_Bytes.data() + offset, 0, count); }, std::move(done));
    }
    void SubmitWriteZeroes(std::uint64_t offset,
                           std::uint64_t count,
                           target::CUnitCompletion done) override {
        Finish(
            "zeroes", [=] { std::memset(m_Bytes.data() + offset, 0, count); }, std::move(done));
    }
    void SubmitCompareAndWrite(const char* compare,
                               const char* data,
                               std::uint64_t offset,
                               std::uint64_t count,
                               target::CUnitCompletion done) override {
        // Compared at once, unless the submission fails or throws anyway.
        const auto differ = std::mismatch(compare, compare + count, m_Bytes.data() + offset);
        if (m_Mode != EMode::Fail && m_Mode != EMode::Throw && differ.first != compare + count) {
            Record("caw");
            const auto at = static_cast<std::uint32_t>(differ.first - compare);
            done.Fail(target::CScsiExc(target::CScsiExc::Miscompare).SetInformation(at));
            return;
        }
        Finish(
            "caw", [=] { std::memcpy(m_Bytes.data() + offset, data, count); }, std::move(done));
    }
    void SubmitWriteSame(const char* block,
                         std::uint64_t offset,
                         std::uint64_t count,
                         target::CUnitCompletion done) override {
        const auto size = static_cast<std::uint64_t>(m_Info.BlockSize);
        Finish(
            "same",
            [=] {
                for (std::uint64_t at = 0; at < count; at += size) {
                    std::memcpy(m_Bytes.data() + offset + at, block, size);
                }
            },
            std::move(done));
    }

private:
    void Record(const char* name) {
        ++m_Submissions;
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.emplace_back(name);
    }
    void Finish(const char* name, std::function<void()> work, target::CUnitCompletion done) {
        Record(name);
        switch (m_Mode.load()) {
            case EMode::Inline:
                work();
                done.Complete();
                break;
            case EMode::Later: {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Threads.emplace_back([work, done]() mutable {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    work();
                    done.Complete();
                });
                break;
            }
            case EMode::Twice:
                work();
                done.Complete();
                m_SecondAccepted = done.Fail(target::CScsiExc::WriteError, "second call");
                break;
            case EMode::Never: {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Held.emplace_back(std::move(work), std::move(done));
                break;
            }
            case EMode::Drop:
                break;
            case EMode::Fail:
                done.Fail(m_Kind, "the fake unit fails");
                break;
            case EMode::Throw:
                throw std::runtime_error("the fake unit's submission throws");
        }
    }

    std::vector<char> m_Bytes;
    target::SAsyncLunInfo m_Info;
    std::atomic<EMode> m_Mode{EMode::Inline};
    target::CScsiExc::EScsiError m_Kind = target::CScsiExc::WriteError;
    std::atomic<int> m_Submissions{0};
    std::atomic<bool> m_SecondAccepted{false};
    std::mutex m_Mutex;
    std::vector<std::thread> m_Threads;  // guarded by m_Mutex
    std::vector<std::pair<std::function<void()>, target::CUnitCompletion>> m_Held;  // guarded
    std::vector<std::string> m_Calls;                                               // guarded
};

}  // namespace iscsilib::fakes
