// The sessions and their stored passwords.
#include "session_store/sessions.hpp"

#include "commands/app.hpp"
#include "commands/tables.hpp"
#include "session_store/session_store.hpp"

namespace kd {

namespace {

Result<std::string> get_all_data(CommandContext& c) {
    // The lambda returns AppData by value, so the JSON is built from that copy outside the
    // callback.
    auto copy = with_store(*c.app.store, StoreUse::Plain,
                           [](SessionStore& s) -> Result<AppData> { return s.app_data(); });
    if (!copy) return err(copy.error());
    return to_json_compact(*copy);
}

Result<std::string> get_credential_statuses(CommandContext& c) {
    // Maps each session id to whether the credential map holds it. For example, sessions a and b
    // with only a's password stored give {"a":true,"b":false}. A repeated id writes the same key
    // twice with the same value.
    auto out = with_store(*c.app.store, StoreUse::Plain, [](SessionStore& s) -> Result<Json> {
        Json statuses = Json::object();
        for (const auto& session : s.app_data().sessions)
            statuses[session.id] = s.credential_map().contains(session.id);
        return statuses;
    });
    if (!out) return err(out.error());
    return to_compact(*out);
}

Result<std::string> save_session_cmd(CommandContext& c) {
    auto session = c.args.record("session", session_from_value);
    // The password is moved into a SecretString at once, and only a string_view of it reaches
    // save_session. With no password argument, pw stays empty.
    auto password_arg = c.args.opt_text("password");
    std::optional<SecretString> password;
    if (password_arg) password.emplace(std::move(*password_arg));
    std::optional<std::string_view> pw;
    if (password) pw = password->view();
    // This uses StoreUse::Active, as get_password_cmd does, where the other session commands use
    // Plain.
    return null_or_error(with_store(*c.app.store, StoreUse::Active, [&](SessionStore& s) {
        return save_session(s, std::move(session), pw);
    }));
}

Result<std::string> delete_session_cmd(CommandContext& c) {
    auto id = c.args.text("id");
    return null_or_error(with_store(*c.app.store, StoreUse::Plain,
                                    [&](SessionStore& s) { return delete_session(s, id); }));
}

Result<std::string> get_password_cmd(CommandContext& c) {
    auto id = c.args.text("sessionId");
    auto r = with_store(*c.app.store, StoreUse::Active,
                        [&](SessionStore& s) { return get_password(s, id); });
    if (!r) return err(r.error());
    // There are three answers: the store's error, null when no password is stored for the id, or
    // the password as a JSON string.
    if (!*r) return json_null();
    return json_text((*r)->str());
}

// Only the two writes carry kStoreWrites; the three reads have no order key and take the table's
// defaults.
const CommandDef kSessionCommands[] = {
    {"get_all_data", &get_all_data},
    {"get_credential_statuses", &get_credential_statuses},
    {"save_session_cmd", &save_session_cmd, kStoreWrites},
    {"delete_session_cmd", &delete_session_cmd, kStoreWrites},
    {"get_password_cmd", &get_password_cmd},
};

}  // namespace

std::span<const CommandDef> session_commands() { return kSessionCommands; }

}  // namespace kd
