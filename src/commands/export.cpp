// The program's own export file.
#include "commands/app.hpp"
#include "commands/tables.hpp"
#include "crypto/crypto.hpp"
#include "session_store/native_export.hpp"

namespace kd {

namespace {

Result<std::string> export_native_cmd(CommandContext& c) {
    SecretString password(c.args.text("exportPassword"));
    auto text = export_native(*c.app.store, password.view());
    if (!text) return err(text.error());
    return json_text(*text);
}

Result<std::string> import_native_cmd(CommandContext& c) {
    auto content = c.args.text("content");
    SecretString password(c.args.text("importPassword"));
    auto added = import_native(*c.app.store, content, password.view());
    if (!added) return err(added.error());
    // Sessions and folders added first, then sessions skipped as already stored, passwords
    // carried over, and password sessions that came without theirs.
    return "[" + std::to_string(added->sessions_added) + "," +
           std::to_string(added->folders_added) + "," + std::to_string(added->sessions_skipped) +
           "," + std::to_string(added->passwords_added) + "," +
           std::to_string(added->without_password) + "]";
}

const CommandDef kExportCommands[] = {
    {"export_native_cmd", &export_native_cmd},
    {"import_native_cmd", &import_native_cmd, kStoreWrites},
};

}  // namespace

std::span<const CommandDef> export_commands() { return kExportCommands; }

}  // namespace kd
