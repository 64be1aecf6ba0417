// Random CDBs of every length against a real unit: the device must always answer with a
// status and well-formed sense, never throw, and never hand the unit a range beyond its end.
// Run under ASan, this also catches reads and writes outside the CDB and data buffers.
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <random>

#include <iscsilib/IscsiTarget.h>
#include <iscsilib/RamLunDevice.h>
#include <iscsilib/scsi/ScsiDevice.h>

#include "fakes/Nexus.h"
#include "fakes/RecordingLogSink.h"

namespace iscsilib::target {
namespace {

TEST(ScsiDeviceRandom, EveryCdbIsAnsweredWithStatusAndSense) {
    fakes::CRecordingLogSink quiet(logging::ELevel::Error);  // keeps the failures off stderr
    auto target = std::make_shared<CIscsiTarget>("iqn.2026-12.test:random");
    target->AddLunDevice(std::make_shared<devices::CRamLunDevice>(1 << 20, 512));
    CScsiDevice device(target);

    // The supported opcodes, so that most CDBs reach a handler, and any other byte.
    const unsigned char opcodes[] = {0x00, 0x12, 0x1a, 0x25, 0x28, 0x2a, 0x2f,
                                     0x35, 0x88, 0x8a, 0x91, 0x9e, 0xa0};
    std::mt19937 random(20261222);
    for (int round = 0; round < 20000; ++round) {
        const std::size_t cdbLength = random() % 33;
        auto cdb = std::make_shared<cnt::array_t<char>>(cdbLength);
        for (auto& byte : *cdb) {
            byte = static_cast<char>(random());
        }
        if (cdbLength != 0 && random() % 4 != 0) {
            (*cdb)[0] = static_cast<char>(opcodes[random() % sizeof(opcodes)]);
        }
        // Small LBAs and lengths now and then, so that some commands are in range.
        if (cdbLength >= 10 && random() % 2 == 0) {
            for (std::size_t i = 2; i < cdbLength; ++i) {
                (*cdb)[i] = static_cast<char>(random() % 3);
            }
        }
        auto data = std::make_shared<cnt::array_t<char>>(512 * (random() % 4));
        const unsigned long lun = random() % 3;

        SScsiCommandResponse response;
        ASSERT_NO_THROW(response = device.ExecuteScsiCommand(cdb, data, lun, fakes::TestNexus()))
            << "round " << round;
        if (response.Status == 0x00) {
            EXPECT_TRUE(!response.Sense || response.Sense->empty()) << "round " << round;
        } else {
            ASSERT_EQ(response.Status, 0x02) << "round " << round;
            ASSERT_TRUE(response.Sense) << "round " << round;
            EXPECT_EQ(response.Sense->size(), 16u) << "round " << round;
        }
        if (response.Data) {
            EXPECT_LE(response.Data->size(), 1u << 20) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace iscsilib::target
