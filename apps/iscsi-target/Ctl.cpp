/*
 * Turns a command line into one JSON request, sends it through ControlRequest and prints the
 * answer as text or JSON. RunCtl checks the arguments of the chosen command and builds the request
 * before anything is sent, so a usage mistake never reaches the host program. PrintAnswer then
 * picks a layout by the same command name, with small helpers turning JSON values into table
 * cells. A command therefore has to be known in RunCtl, and also in PrintAnswer if its result is
 * to be shown as more than "done".
 */
#include "Ctl.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ControlSocket.h"

namespace iscsihost {
namespace {

using nlohmann::json;

// Goes to standard output for --help and to standard error after a usage mistake. It is separate
// from the checks in RunCtl, so a changed command must be edited in both places.
const char kUsage[] =
    "usage: iscsi-target ctl [--socket PATH] [--json] COMMAND [ARGUMENTS]\n"
    "commands:\n"
    "  targets                           targets and their units\n"
    "  sessions                          sessions with their initiators and counters\n"
    "  connections                       connections with their addresses\n"
    "  stats                             counters of the server and of each unit\n"
    "  close-session TSIH                close a session's connections\n"
    "  add-target NAME [--lun SPEC]...   add a target (SPEC as iscsi-target --lun)\n"
    "  remove-target NAME                remove a target; its sessions are closed\n"
    "  add-lun TARGET SPEC [--lun N]     add a unit, as LUN N or the next free one\n"
    "  remove-lun TARGET LUN             remove a unit once its running commands end\n"
    "  resize TARGET LUN [SIZE]          resize a unit (without SIZE: a file's size read again)\n"
    "  set-auth TARGET|discovery FILE    CHAP and access list from a JSON file\n"
    "  reload                            read the configuration again and apply it\n"
    "--socket PATH is the control socket (default /run/iscsi-target/control); --json prints\n"
    "the answer as JSON.\n";

// Returns the exit status 2 so that callers can write "return Usage(...)"; failures that are not
// about usage, such as a refused request, end with 1 instead.
int Usage(const std::string& why) {
    std::fprintf(stderr, "iscsi-target ctl: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Strings are taken out as they are because dump() would put them in quotes. Null becomes "-" so
// that a table cell is not left blank; numbers and booleans print as their JSON text.
std::string Text(const json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return "-";
    }
    return value.dump();
}

// "64 MiB": binary units, one decimal where needed.
std::string Bytes(std::uint64_t bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Stops at the last unit as well as below 1024, so 2048 TiB stays "2048 TiB" rather than
    // running past the table.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // A value equal to its own integer part needs no decimal: 67108864 is divided twice and gives
    // "64 MiB", while 1536 becomes 1.5 and gives "1.5 KiB".
    if (unit == 0 || value == static_cast<double>(static_cast<std::uint64_t>(value))) {
        std::snprintf(text, sizeof(text), "%.0f %s", value, kUnits[unit]);
    } else {
        std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
    }
    return text;
}

// Every row must have exactly as many cells as the header: a shorter one would be read past its
// end here, and a longer one would run past widths when printed.
void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
        widths[i] = header[i].size();
        for (const auto& row : rows) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    auto print = [&widths](const std::vector<std::string>& row) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            std::string cell = row[i];
            if (i + 1 < row.size()) {
                // Pads to the widest cell plus two spaces of gap. The last column is left
                // unpadded, so lines do not end in blanks.
                cell.resize(widths[i] + 2, ' ');
            }
            line += cell;
        }
        std::printf("%s\n", line.c_str());
    };
    print(header);
    for (const auto& row : rows) {
        print(row);
    }
}

// Sums up who may log in to a target. With chap "mutual" and one entry in initiators the result is
// "mutual CHAP + access list"; with chap empty and both lists empty it is "open".
std::string Auth(const json& target) {
    std::string text = target.at("chap").get<std::string>();
    // Any non-empty value other than "mutual" is shown as plain "CHAP".
    text = text.empty() ? "" : text == "mutual" ? "mutual CHAP" : "CHAP";
    if (!target.at("initiators").empty() || !target.at("addresses").empty()) {
        text += text.empty() ? "access list" : " + access list";
    }
    return text.empty() ? "open" : text;
}

// Mean time per command, from a sum in microseconds: 4500 over 3 commands gives "1.50 ms". Without
// commands there is nothing to divide by, so "-" is shown.
std::string AverageLatency(const json& counters) {
    const auto commands = counters.at("commands").get<std::uint64_t>();
    if (commands == 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f ms",
                  counters.at("latency-sum-us").get<double>() / commands / 1000.0);
    return text;
}

// Expects the "result" part of a successful answer. Its shape depends on the command: a list for
// the tables of targets, sessions and connections, an object for the others read here. at() throws
// when a key is absent, so these keys must match what the host program sends.
void PrintAnswer(const std::string& command, const json& result) {
    if (command == "targets") {
        std::vector<std::vector<std::string>> rows;
        for (const auto& target : result) {
            const std::string name = target.at("name").get<std::string>();
            const std::string sessions = Text(target.at("sessions"));
            // A target without units still gets one row; the loop below would otherwise leave it
            // out of the table.
            if (target.at("luns").empty()) {
                rows.push_back({name, "-", "-", "-", "-", Auth(target), sessions});
            }
            for (const auto& lun : target.at("luns")) {
                std::string access = lun.at("read-only").get<bool>() ? "ro" : "rw";
                // A unit being removed is still listed, for example as "rw, removing".
                if (lun.at("removing").get<bool>()) {
                    access += ", removing";
                }
                rows.push_back({name, Text(lun.at("lun")),
                                Bytes(lun.at("size").get<std::uint64_t>()), access,
                                lun.contains("backing") ? Text(lun.at("backing")) : "-",
                                Auth(target), sessions});
            }
        }
        PrintTable({"TARGET", "LUN", "SIZE", "ACCESS", "BACKING", "AUTH", "SESSIONS"}, rows);
    } else if (command == "sessions") {
        std::vector<std::vector<std::string>> rows;
        for (const auto& session : result) {
            std::string peers;
            // A session may have several connections; their peers share one cell, separated by
            // spaces.
            for (const auto& connection : session.at("connections")) {
                peers += (peers.empty() ? "" : " ") + Text(connection.at("peer"));
            }
            const json& counters = session.at("counters");
            // An empty target name is replaced by "-" here because Text handles only null that way
            // and would return the empty string. The cells must keep the order of the header
            // below.
            rows.push_back(
                {Text(session.at("tsih")), Text(session.at("initiator")), Text(session.at("isid")),
                 session.at("target").get<std::string>().empty() ? "-" : Text(session.at("target")),
                 Text(session.at("type")), peers.empty() ? "-" : peers,
                 Text(session.at("login-time")), Text(session.at("commands-in-flight")),
                 Text(counters.at("commands")),
                 Bytes(counters.at("bytes-read").get<std::uint64_t>()),
                 Bytes(counters.at("bytes-written").get<std::uint64_t>()),
                 Text(counters.at("errors")), AverageLatency(counters)});
        }
        PrintTable({"TSIH", "INITIATOR", "ISID", "TARGET", "TYPE", "PEER", "LOGIN", "IN FLIGHT",
                    "COMMANDS", "READ", "WRITTEN", "ERRORS", "LATENCY"},
                   rows);
    } else if (command == "connections") {
        std::vector<std::vector<std::string>> rows;
        // Reads the same session fields as the sessions table but makes one row per connection, so
        // a session without connections does not appear.
        for (const auto& session : result) {
            for (const auto& connection : session.at("connections")) {
                rows.push_back({Text(session.at("tsih")), Text(connection.at("cid")),
                                Text(connection.at("peer")), Text(connection.at("local")),
                                Text(session.at("initiator")),
                                session.at("target").get<std::string>().empty()
                                    ? "-"
                                    : Text(session.at("target"))});
            }
        }
        PrintTable({"TSIH", "CID", "PEER", "LOCAL", "INITIATOR", "TARGET"}, rows);
    } else if (command == "stats") {
        std::printf(
            "connections %s, sessions %s, commands in flight %s, data held %s, "
            "unmapped %s\n",
            Text(result.at("connections")).c_str(), Text(result.at("sessions")).c_str(),
            Text(result.at("commands-in-flight")).c_str(),
            Bytes(result.at("data-bytes").get<std::uint64_t>()).c_str(),
            Bytes(result.at("unmapped-bytes").get<std::uint64_t>()).c_str());
        // An object with the status as key and the number of refusals as value; when it is empty
        // no line is printed.
        for (const auto& [status, count] : result.at("logins-refused").items()) {
            std::printf("logins refused with status %s: %s\n", status.c_str(), Text(count).c_str());
        }
        std::vector<std::vector<std::string>> rows;
        for (const auto& lun : result.at("luns")) {
            const json& counters = lun.at("counters");
            rows.push_back({Text(lun.at("target")), Text(lun.at("lun")),
                            Text(counters.at("commands")), Text(counters.at("reads")),
                            Text(counters.at("writes")),
                            Bytes(counters.at("bytes-read").get<std::uint64_t>()),
                            Bytes(counters.at("bytes-written").get<std::uint64_t>()),
                            Text(counters.at("errors")), Text(counters.at("in-flight")),
                            AverageLatency(counters)});
        }
        PrintTable({"TARGET", "LUN", "COMMANDS", "READS", "WRITES", "READ", "WRITTEN", "ERRORS",
                    "IN FLIGHT", "LATENCY"},
                   rows);
    } else if (command == "reload") {
        // The result maps each kind of change to a list of items. Lists may be empty, so any is
        // set by a printed item and not by the presence of a key.
        bool any = false;
        for (const auto& [what, items] : result.items()) {
            for (const auto& item : items) {
                std::printf("%s: %s\n", what.c_str(), Text(item).c_str());
                any = true;
            }
        }
        if (!any) {
            std::printf("no changes\n");
        }
    } else if (command == "add-lun") {
        std::printf("added as LUN %s\n", Text(result.at("lun")).c_str());
    } else if (command == "remove-lun") {
        // When released is false the removal was accepted but commands are still running on the
        // unit, which is no error: the exit status stays 0.
        std::printf(result.at("released").get<bool>()
                        ? "removed\n"
                        : "removed for new commands; commands still run on it\n");
    } else if (command == "resize") {
        // The exact byte count follows because the first figure is rounded to one decimal.
        std::printf("size %s (%s bytes)\n", Bytes(result.at("size").get<std::uint64_t>()).c_str(),
                    Text(result.at("size")).c_str());
    } else {
        // Commands with nothing further to report, such as close-session or set-auth, end here.
        std::printf("done\n");
    }
}

// Takes digits only, since strtoull alone would accept leading spaces and a sign. The limit of 19
// digits rules out overflow: the largest such number, 9999999999999999999, still fits in 64 bits.
// On false, value is left unchanged.
bool Number(const std::string& text, unsigned long long& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 19) {
        return false;
    }
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

// Starts at argv[1], skipping the first entry. Returns 0 on success or help, 1 when the request
// fails or is refused, and 2 for wrong usage.
int RunCtl(int argc, const char* const* argv) {
    std::string socket = kDefaultControlSocket;
    bool asJson = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options are recognised only before the command. Once words has an entry, everything is
        // kept as an argument, which is how "--lun" reaches add-target and add-lun; "targets
        // --json" is therefore refused as an extra argument.
        if (words.empty() && arg == "--socket") {
            if (i + 1 >= argc) {
                return Usage("--socket needs a path");
            }
            socket = argv[++i];
        } else if (words.empty() && arg == "--json") {
            asJson = true;
        } else if (words.empty() && (arg == "--help" || arg == "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) {
        return Usage("no command");
    }
    const std::string command = words[0];
    const std::vector<std::string> args(words.begin() + 1, words.end());
    json request = {{"command", command}};
    unsigned long long number = 0;
    // Tests the number of arguments after the command, both bounds included. It comes first in the
    // conditions below, so args is not indexed beyond its end.
    auto count = [&](std::size_t low, std::size_t high) {
        return args.size() >= low && args.size() <= high;
    };
    if (command == "targets" || command == "sessions" || command == "connections" ||
        command == "stats" || command == "reload") {
        if (!args.empty()) {
            return Usage(command + " takes no arguments");
        }
    } else if (command == "close-session") {
        if (!count(1, 1) || !Number(args[0], number)) {
            return Usage("close-session TSIH");
        }
        request["tsih"] = number;
    } else if (command == "add-target") {
        // A name plus pairs of "--lun" and SPEC is always an odd count: "add-target NAME --lun A
        // --lun B" has five arguments, and the loop visits the pairs at 1 and 3.
        if (args.empty() || args.size() % 2 != 1) {
            return Usage("add-target NAME [--lun SPEC]...");
        }
        request["name"] = args[0];
        request["luns"] = json::array();
        for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
            if (args[i] != "--lun") {
                return Usage("add-target NAME [--lun SPEC]...");
            }
            request["luns"].push_back(args[i + 1]);
        }
    } else if (command == "remove-target") {
        if (!count(1, 1)) {
            return Usage("remove-target NAME");
        }
        request["name"] = args[0];
    } else if (command == "add-lun") {
        // Number runs only in the form with four arguments, so number is set exactly when "lun" is
        // added to the request below. Without that key the choice of LUN is left to the host
        // program.
        if (!(count(2, 2) || (count(4, 4) && args[2] == "--lun" && Number(args[3], number)))) {
            return Usage("add-lun TARGET SPEC [--lun N]");
        }
        request["target"] = args[0];
        request["spec"] = args[1];
        if (args.size() == 4) {
            request["lun"] = number;
        }
    } else if (command == "remove-lun" || command == "resize") {
        // Both commands name a unit by target and number; only resize may have a third argument.
        if (!(command == "resize" ? count(2, 3) : count(2, 2)) || !Number(args[1], number)) {
            return Usage(command == "resize" ? "resize TARGET LUN [SIZE]"
                                             : "remove-lun TARGET LUN");
        }
        request["target"] = args[0];
        request["lun"] = number;
        // Three arguments are possible only for resize. The size is sent as the text that was
        // typed, without being checked here.
        if (args.size() == 3) {
            request["size"] = args[2];
        }
    } else if (command == "set-auth") {
        if (!count(2, 2)) {
            return Usage("set-auth TARGET|discovery FILE");
        }
        // The program may run in another directory: it gets the whole path.
        char resolved[PATH_MAX];
        // Resolved against the directory of this process, and fails if the file does not exist.
        // The buffer needs PATH_MAX bytes because realpath is not told its size.
        if (::realpath(args[1].c_str(), resolved) == nullptr) {
            std::fprintf(stderr, "iscsi-target ctl: %s: cannot find it\n", args[1].c_str());
            return 1;
        }
        request["target"] = args[0];
        request["file"] = resolved;
    } else {
        return Usage("unknown command " + command);
    }
    json answer;
    try {
        // ControlRequest throws when the host program cannot be reached, does not answer or sends
        // something that is not JSON; all of these end with status 1.
        answer = ControlRequest(socket, request);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "iscsi-target ctl: %s\n", e.what());
        return 1;
    }
    // A missing "ok" counts as a refusal, and "refused" stands in when no reason was sent. This
    // check must come before "result" is read, which a refusal need not contain.
    if (!answer.value("ok", false)) {
        std::fprintf(stderr, "iscsi-target ctl: %s: %s\n", command.c_str(),
                     answer.value("error", std::string("refused")).c_str());
        return 1;
    }
    if (asJson) {
        std::printf("%s\n", answer.at("result").dump(2).c_str());
    } else {
        PrintAnswer(command, answer.at("result"));
    }
    return 0;
}

}  // namespace iscsihost
