// "iscsi-target ctl": the client of the control socket. It turns its command line into one
// request, sends it, and prints the answer as a table (or, with --json, as it came). Exit
// status 0 when the program did what was asked, 1 when it refused (the reason on standard
// error), 2 for a bad command line.
#pragma once

namespace iscsihost {

// The default control socket, the one the systemd unit creates.
constexpr char kDefaultControlSocket[] = "/run/iscsi-target/control";

// argv[0] is "ctl".
int RunCtl(int argc, const char* const* argv);

}  // namespace iscsihost
