/*
 * Registers the two import commands. The preview reads the file at `path`, with an optional named
 * `format`. The execute applies the candidates given in the request record. Both pass store errors
 * through unchanged and answer with compact JSON.
 */
#include "import/import.hpp"

#include "commands/app.hpp"
#include "commands/tables.hpp"

namespace kd {

namespace {

Result<std::string> import_preview_cmd(CommandContext& c) {
    auto path = c.args.text("path");
    auto format = c.args.opt_text("format");
    auto preview = import_preview(*c.app.store, path, format);
    if (!preview) return err(preview.error());
    return to_json_compact(*preview);
}

Result<std::string> import_execute_cmd(CommandContext& c) {
    auto candidates = c.args.record("request", import_request_from_value);
    auto result = import_execute(*c.app.store, candidates);
    if (!result) return err(result.error());
    return to_json_compact(*result);
}

// The preview has no order key and runs on the remote lane. The execute takes kStoreWrites, so it
// waits in line with the tree and session edits.
const CommandDef kImportCommands[] = {
    {"import_preview", &import_preview_cmd, {}, Lane::Remote},
    {"import_execute", &import_execute_cmd, kStoreWrites},
};

}  // namespace

std::span<const CommandDef> import_commands() { return kImportCommands; }

}  // namespace kd
