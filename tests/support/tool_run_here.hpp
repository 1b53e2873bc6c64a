#pragma once

#include <string>

#include "remote/exec.hpp"
#include "support/in_process_app.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kdtest {

// Runs a tool's command line on this machine as an account's login shell runs it for sshd
// (`login_shell -c LINE`, after `env`, e.g. a PATH), with `input` on its standard input: the
// streams and status the runner would collect.
inline kd::remote::ExecOutcome run_here(const std::string& login_shell,
                                        const std::string& command_line,
                                        const std::string& input = "",
                                        const std::string& env = "") {
    TempDir t;
    write_text(t / "cmd", command_line);
    write_text(t / "in", input);
    int status = 0;
    std::string out =
        run_capture(env + " " + login_shell + " -c \"$(cat '" + (t / "cmd").string() + "')\" < '" +
                        (t / "in").string() + "' 2> '" + (t / "err").string() + "'",
                    &status);
    return {out, read_text(t / "err"), static_cast<std::uint32_t>(status)};
}

}  // namespace kdtest
