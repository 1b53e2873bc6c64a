#include "session_store/sessions.hpp"

#include <mutex>

#include "core/json_describe.hpp"
#include "lib/app.hpp"
#include "session_store/session_store.hpp"
#include "session_store/tree_commands.hpp"

namespace kd {

namespace {

Result<std::optional<SecretString>> read_credential(const SessionStore& s, const std::string& name) {
    auto it = s.credential_map.find(name);
    if (it == s.credential_map.end()) return std::optional<SecretString>{};
    if (!s.vault_key) return err(std::string(kStoreLockedText));
    auto plain = decrypt(it->second, *s.vault_key);
    if (!plain) return err(plain.error().text());
    return std::optional<SecretString>(std::move(*plain));
}

}  // namespace

std::optional<Session> find_session(const SessionStore& s, std::string_view id) {
    for (const auto& session : s.app_data.sessions)
        if (session.id == id) return session;
    return std::nullopt;
}

Result<std::optional<SecretString>> get_password(const SessionStore& s, std::string_view session_id) {
    return read_credential(s, std::string(session_id));
}

Result<std::optional<SecretString>> get_ai_api_key(const SessionStore& s, std::string_view provider) {
    return read_credential(s, std::string(kAiKeyPrefix) + std::string(provider));
}

Result<void> set_ai_api_key(SessionStore& s, std::string_view provider, std::string_view key) {
    if (!s.vault_key) return err(std::string(kStoreLockedText));
    auto token = encrypt(key, *s.vault_key);
    if (!token) return err(token.error().text());
    s.credential_map[std::string(kAiKeyPrefix) + std::string(provider)] = std::move(*token);
    return s.persist();
}

Result<void> save_session(SessionStore& s, Session session, const std::optional<std::string_view>& password) {
    if (password) {
        if (!s.vault_key) return err(std::string(kStoreLockedText));
        auto token = encrypt(*password, *s.vault_key);
        if (!token) return err(token.error().text());
        s.credential_map[session.id] = std::move(*token);
    }
    upsert_by_id(s.app_data.sessions, std::move(session));
    return s.persist();
}

Result<void> delete_session(SessionStore& s, std::string_view id) {
    remove_session(s.app_data, id);
    s.credential_map.erase(std::string(id));
    return s.persist();
}

namespace {

Result<std::string> get_all_data(CommandContext& c) {
    AppData copy;
    {
        std::lock_guard lk(c.app.store->mu);
        copy = c.app.store->store.app_data;
    }
    return to_json_compact(copy);
}

Result<std::string> get_credential_statuses(CommandContext& c) {
    Json out = Json::object();
    {
        std::lock_guard lk(c.app.store->mu);
        const auto& s = c.app.store->store;
        for (const auto& session : s.app_data.sessions) out[session.id] = s.credential_map.contains(session.id);
    }
    return to_compact(out);
}

Result<std::string> save_session_cmd(CommandContext& c) {
    auto session = c.args.record("session", session_from_value);
    auto password_arg = c.args.opt_text("password");
    std::optional<SecretString> password;
    if (password_arg) password.emplace(std::move(*password_arg));
    std::lock_guard lk(c.app.store->mu);
    auto& s = c.app.store->store;
    check_auto_lock(s);
    std::optional<std::string_view> pw;
    if (password) pw = password->view();
    auto r = save_session(s, std::move(session), pw);
    if (!r) return err(r.error());
    s.mark_activity();
    return json_null();
}

Result<std::string> delete_session_cmd(CommandContext& c) {
    auto id = c.args.text("id");
    std::lock_guard lk(c.app.store->mu);
    auto r = delete_session(c.app.store->store, id);
    if (!r) return err(r.error());
    return json_null();
}

Result<std::string> get_password_cmd(CommandContext& c) {
    auto id = c.args.text("sessionId");
    std::lock_guard lk(c.app.store->mu);
    auto& s = c.app.store->store;
    check_auto_lock(s);
    auto r = get_password(s, id);
    if (!r) return err(r.error());
    s.mark_activity();
    if (!*r) return json_null();
    return json_text((*r)->str());
}

const CommandDef kSessionCommands[] = {
    {"get_all_data", &get_all_data},
    {"get_credential_statuses", &get_credential_statuses},
    {"save_session_cmd", &save_session_cmd},
    {"delete_session_cmd", &delete_session_cmd},
    {"get_password_cmd", &get_password_cmd},
};

}  // namespace

std::span<const CommandDef> session_commands() { return kSessionCommands; }

}  // namespace kd
