// CFakePhase: an IPhase for command tests. It records what a command handed it and answers
// with the keys, session id and next phase the test set; it can refuse everything.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "iscsilib/connection/IPhase.h"
#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {

class CFakePhase : public IPhase {
public:
    // Set by the test.
    unsigned short SessionId = 0;
    std::list<SPair> Answers;  // appended by HandleLogin and HandleSendTargets
    std::string Refusal;       // when set, every Handle* raises exc::CRuntimeExc(Refusal)
    std::shared_ptr<IPhase> NextPhase;

    // Recorded.
    int Calls = 0;  // Handle* calls of any kind
    std::list<SPair> LoginRequest;
    SLoginStage LoginStage;
    bool WithholdTransit = false;  // set by the test: HandleLogin clears stage.transit
    std::list<std::string> SendTargetsValues;
    int Logouts = 0;

    unsigned short GetSessionId() override { return SessionId; }
    void HandleLogin(const std::list<SPair>& request,
                     std::list<SPair>& response,
                     SLoginStage& stage) override {
        Enter();
        LoginRequest = request;
        LoginStage = stage;
        if (WithholdTransit) {
            stage.transit = false;
        }
        response.insert(response.end(), Answers.begin(), Answers.end());
    }
    void HandleLogout() override {
        Enter();
        ++Logouts;
    }
    void HandleSendTargets(const std::string& value, std::list<SPair>& response) override {
        Enter();
        SendTargetsValues.push_back(value);
        response.insert(response.end(), Answers.begin(), Answers.end());
    }
    void HandleScsi(std::shared_ptr<cnt::array_t<char>> /*cdb*/,
                    std::shared_ptr<cnt::array_t<char>> /*data*/,
                    unsigned long /*lun*/,
                    char& /*status*/,
                    std::shared_ptr<cnt::array_t<char>>& /*dataIn*/,
                    std::shared_ptr<cnt::array_t<char>>& /*sense*/) override {
        Enter();
    }
    bool AcceptScsiDataOut(std::shared_ptr<cnt::array_t<char>> /*cdb*/,
                           unsigned long /*lun*/,
                           std::uint64_t expectedLength,
                           std::uint64_t& commandBytes,
                           char& /*status*/,
                           std::shared_ptr<cnt::array_t<char>>& /*sense*/) override {
        Enter();
        commandBytes = expectedLength;
        return true;
    }
    bool StartScsi(std::shared_ptr<cnt::array_t<char>>,
                   std::shared_ptr<cnt::array_t<char>>,
                   unsigned long,
                   ScsiDone,
                   ScsiResume) override {
        return false;
    }
    bool MayBlock(unsigned long) override { return false; }
    std::shared_ptr<IPhase> TryGetNextPhase() override { return NextPhase; }

private:
    void Enter() {
        ++Calls;
        if (!Refusal.empty()) {
            throw exc::CRuntimeExc(Refusal);
        }
    }
};

}  // namespace iscsilib::target
