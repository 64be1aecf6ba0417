// pr-initiator: logs in to a target as one initiator port and runs reservation commands, one
// line of output per command, for the end-to-end scripts (fence_scsi-style fencing, cluster
// validation, APTPL across a crash of the host program).
//   pr-initiator PORT TARGET INITIATOR ISID COMMAND...
// ISID is the last byte of the ISID (0-255). Each COMMAND is one argument:
//   "register SARK [aptpl]"        REGISTER AND IGNORE EXISTING KEY
//   "unregister"                   the same with key 0
//   "reserve TYPE KEY"  "release TYPE KEY"  "clear KEY"
//   "preempt TYPE KEY SARK"  "preempt-abort TYPE KEY SARK"
//   "keys"  "reservation"  "tur"  "read LBA"  "write LBA"
// Prints GOOD, CONFLICT or CHECK KEY/ASC/ASCQ, then for keys "GEN K1 K2 ...", for reservation
// "TYPE KEY" or "none". Exit status 0 when every command was answered, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/TestInitiator.h"

namespace {

using iscsilib::e2e::CTestInitiator;
using iscsilib::e2e::SScsiRequest;
using iscsilib::e2e::SScsiResult;

// Block commands ask for one block each, so this must equal the unit's block size for the expected
// length to match what the CDB transfers.
constexpr unsigned int kBlock = 512;

// Stores the low width bytes of value most significant first, as SCSI fields are laid out: 4096
// with width 2 becomes 0x10 0x00. The buffer must already reach at + width, because nothing here
// grows or checks it.
void PutBe(std::vector<unsigned char>& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes[at + static_cast<std::size_t>(i)] =
            static_cast<unsigned char>(value >> (8 * (width - 1 - i)));
    }
}

std::uint64_t GetBe(const std::vector<char>& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        // The cast keeps a byte of 0x80 or more from being sign-extended, which would set all the
        // higher bits of the result.
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

std::string Status(const SScsiResult& result) {
    if (result.status == 0x00) {
        return "GOOD";
    }
    if (result.status == 0x18) {
        return "CONFLICT";
    }
    char text[64];
    // In fixed-format sense data the key is the low nibble of byte 2, and ASC and ASCQ are bytes
    // 12 and 13, hence the 14 bytes. Sense 06, 29, 00 there prints "CHECK 06/29/00"; with shorter
    // sense only the raw status is shown.
    if (result.sense.size() >= 14) {
        std::snprintf(text, sizeof(text), "CHECK %02x/%02x/%02x",
                      static_cast<unsigned char>(result.sense[2]) & 0x0F,
                      static_cast<unsigned char>(result.sense[12]),
                      static_cast<unsigned char>(result.sense[13]));
    } else {
        std::snprintf(text, sizeof(text), "STATUS %02x", result.status);
    }
    return text;
}

SScsiResult ProutCommand(CTestInitiator& initiator,
                         int serviceAction,
                         int type,
                         std::uint64_t key,
                         std::uint64_t sark,
                         bool aptpl) {
    SScsiRequest request;
    request.cdb.assign(10, 0);
    request.cdb[0] = 0x5F;
    request.cdb[1] = static_cast<unsigned char>(serviceAction);
    // The scope shares this byte as its upper nibble, so a type of 0 to 15 leaves it 0, the whole
    // logical unit.
    request.cdb[2] = static_cast<unsigned char>(type);
    // The parameter list length fills bytes 5 to 8 and must agree with the size of data and with
    // expectedLength.
    PutBe(request.cdb, 5, 24, 4);
    std::vector<unsigned char> data(24, 0);
    PutBe(data, 0, key, 8);
    PutBe(data, 8, sark, 8);
    data[20] = aptpl ? 0x01 : 0x00;
    request.writeData.assign(data.begin(), data.end());
    request.expectedLength = 24;
    return initiator.Scsi(request);
}

SScsiResult PrinCommand(CTestInitiator& initiator, int serviceAction) {
    SScsiRequest request;
    request.cdb.assign(10, 0);
    request.cdb[0] = 0x5E;
    request.cdb[1] = static_cast<unsigned char>(serviceAction);
    // The allocation length matches expectedLength below; after the 8-byte header it leaves room
    // for 511 keys.
    PutBe(request.cdb, 7, 4096, 2);
    request.expectedLength = 4096;
    request.read = true;
    return initiator.Scsi(request);
}

SScsiResult BlockCommand(CTestInitiator& initiator, bool write, std::uint64_t lba) {
    SScsiRequest request;
    request.cdb.assign(10, 0);
    request.cdb[0] = write ? 0x2A : 0x28;
    // The 10-byte CDB has a 32-bit address field, so lba must be below 2^32.
    PutBe(request.cdb, 2, lba, 4);
    PutBe(request.cdb, 7, 1, 2);
    request.expectedLength = kBlock;
    request.read = !write;
    if (write) {
        request.writeData.assign(kBlock, 'w');
    }
    return initiator.Scsi(request);
}

std::string Run(CTestInitiator& initiator, const std::string& command) {
    std::istringstream words(command);
    std::string verb;
    words >> verb;
    std::vector<std::uint64_t> numbers;
    std::string word;
    bool aptpl = false;
    while (words >> word) {
        if (word == "aptpl") {
            aptpl = true;
        } else {
            // Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8. A
            // word that doesn't start with a number throws, which ends the run in main.
            numbers.push_back(std::stoull(word, nullptr, 0));
        }
    }
    // Arguments are evaluated before the command function is entered, so a missing number throws
    // before anything is sent. Surplus numbers are ignored.
    const auto at = [&numbers, &command](std::size_t i) {
        if (i >= numbers.size()) {
            throw std::runtime_error("too few numbers in \"" + command + "\"");
        }
        return numbers[i];
    };
    const auto type = [&at](std::size_t i) { return static_cast<int>(at(i)); };
    if (verb == "register") {
        // This service action ignores the existing key, so 0 is passed for it and the new key
        // travels as sark.
        return Status(ProutCommand(initiator, 6, 0, 0, at(0), aptpl));
    }
    if (verb == "unregister") {
        return Status(ProutCommand(initiator, 6, 0, 0, 0, false));
    }
    if (verb == "reserve") {
        return Status(ProutCommand(initiator, 1, type(0), at(1), 0, false));
    }
    if (verb == "release") {
        return Status(ProutCommand(initiator, 2, type(0), at(1), 0, false));
    }
    if (verb == "clear") {
        return Status(ProutCommand(initiator, 3, 0, at(0), 0, false));
    }
    if (verb == "preempt" || verb == "preempt-abort") {
        // The first key is the initiator's own registration, the second the one to be preempted;
        // action 5 also aborts the preempted port's tasks.
        return Status(
            ProutCommand(initiator, verb == "preempt" ? 4 : 5, type(0), at(1), at(2), false));
    }
    if (verb == "keys" || verb == "reservation") {
        const SScsiResult result = PrinCommand(initiator, verb == "keys" ? 0 : 1);
        std::string line = Status(result);
        if (result.status != 0 || result.dataIn.size() < 8) {
            return line;
        }
        // Both answers begin with a 4-byte generation and a 4-byte count of the bytes that follow.
        const std::uint64_t length = GetBe(result.dataIn, 4, 4);
        if (verb == "keys") {
            line += " " + std::to_string(GetBe(result.dataIn, 0, 4));
            // The length may describe more than was received, so both limits are needed. With
            // length 16 and 24 bytes received, keys at 8 and 16 are read, then the loop ends.
            for (std::size_t i = 0; i < length / 8 && 8 + 8 * i + 8 <= result.dataIn.size(); ++i) {
                char key[24];
                std::snprintf(key, sizeof(key), " 0x%llx",
                              static_cast<unsigned long long>(GetBe(result.dataIn, 8 + 8 * i, 8)));
                line += key;
            }
            return line;
        }
        // A zero length is how the target reports that nobody holds a reservation.
        if (length == 0 || result.dataIn.size() < 24) {
            return line + " none";
        }
        char text[48];
        std::snprintf(text, sizeof(text), " %u 0x%llx",
                      static_cast<unsigned int>(result.dataIn[21] & 0x0F),
                      static_cast<unsigned long long>(GetBe(result.dataIn, 8, 8)));
        return line + text;
    }
    if (verb == "tur") {
        SScsiRequest request;
        // Six zero bytes are the TEST UNIT READY CDB.
        request.cdb.assign(6, 0);
        return Status(initiator.Scsi(request));
    }
    if (verb == "read" || verb == "write") {
        return Status(BlockCommand(initiator, verb == "write", at(0)));
    }
    throw std::runtime_error("unknown command \"" + command + "\"");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: pr-initiator PORT TARGET INITIATOR ISID COMMAND...\n");
        return 2;
    }
    try {
        CTestInitiator initiator(std::atoi(argv[1]));
        // Must precede Login, since the ISID is part of the initiator port's identity: the same
        // name with another last byte acts as another port.
        initiator.SetIsid(
            {0x40, 0x00, 0x00, 0x00, 0x00, static_cast<unsigned char>(std::atoi(argv[4]))});
        initiator.Login({{"InitiatorName", argv[3]},
                         {"SessionType", "Normal"},
                         {"TargetName", argv[2]},
                         {"HeaderDigest", "None"},
                         {"DataDigest", "None"},
                         {"MaxRecvDataSegmentLength", "262144"}});
        for (int i = 5; i < argc; ++i) {
            // CONFLICT and CHECK count as answers and the loop goes on; an exception abandons the
            // remaining commands and skips the logout.
            std::printf("%s\n", Run(initiator, argv[i]).c_str());
            // Output to a pipe is block-buffered, so without this a script would not see a result
            // while a later command is still waiting.
            std::fflush(stdout);
        }
        initiator.Logout();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pr-initiator: %s\n", e.what());
        return 1;
    }
    return 0;
}
