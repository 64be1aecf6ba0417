// iscsi-attack: runs the attack table (AttackTable.h) against a target on 127.0.0.1.
//   iscsi-attack list               one line "ROW KIND ACTION" per row and target kind
//   iscsi-attack PORT ROW KIND      logs the victim in, runs the attack, checks the victim
//   iscsi-attack PORT guess N       N wrong CHAP responses one after the other; their waits
// Exit status 0 when the row (or the guessing) went as expected, 1 otherwise, 2 for bad
// arguments. The server must serve the targets of AttackTable.h.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "e2e/AttackTable.h"

namespace attacks = iscsilib::e2e::attacks;

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "list") {
        int number = 0;
        for (const attacks::SRow& row : attacks::Rows()) {
            for (const attacks::EKind kind : row.kinds) {
                std::printf("%d %s %s\n", number, attacks::NameOf(kind), row.action);
            }
            ++number;
        }
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: iscsi-attack list | PORT ROW KIND | PORT guess N\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string what = argv[2];
    try {
        if (what == "guess") {
            std::vector<int> statuses;
            const std::vector<long> waits =
                attacks::GuessOneAfterTheOther(port, std::atoi(argv[3]), statuses);
            bool ok = true;
            for (std::size_t i = 0; i < waits.size(); ++i) {
                std::printf("guess %zu: status 0x%04x after %ld ms\n", i, statuses[i], waits[i]);
                // Each wait at least half the doubling delay it should meet (200 ms first).
                ok = ok && statuses[i] == 0x0201 && (i == 0 || waits[i] >= (100L << i));
            }
            return ok ? 0 : 1;
        }
        const std::size_t number = static_cast<std::size_t>(std::atoi(what.c_str()));
        const std::string kindName = argv[3];
        if (number >= attacks::Rows().size()) {
            std::fprintf(stderr, "no row %s\n", what.c_str());
            return 2;
        }
        const attacks::SRow& row = attacks::Rows()[number];
        for (const attacks::EKind kind : row.kinds) {
            if (kindName != attacks::NameOf(kind)) {
                continue;
            }
            attacks::SContext context;
            context.port = port;
            auto victim = attacks::LoginVictim(context, kind);
            const int status = row.attack(context, kind);
            const std::string victimState = attacks::CheckVictim(*victim);
            std::printf("%s, %s target: answered 0x%04x (expected 0x%04x); victim %s\n", row.action,
                        kindName.c_str(), static_cast<unsigned int>(status & 0xffff),
                        static_cast<unsigned int>(row.status),
                        victimState.empty() ? "untouched" : victimState.c_str());
            return status == row.status && victimState.empty() ? 0 : 1;
        }
        std::fprintf(stderr, "row %s has no %s target\n", what.c_str(), kindName.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
}
