#include "session_store/tree.hpp"

#include <algorithm>
#include <optional>

#include "session_store/session_store.hpp"

namespace kd {

namespace {

bool equals(const std::optional<std::string>& ref, std::string_view id) {
    return ref && *ref == id;
}

}  // namespace

std::vector<std::string> remove_folder(AppData& d, std::string_view id, bool delete_sessions) {
    std::vector<std::string> deleted;
    if (delete_sessions) {
        for (const auto& s : d.sessions)
            if (equals(s.folder_id, id)) deleted.push_back(s.id);
        std::erase_if(d.saved_commands, [&](const SavedCommand& c) {
            return c.session_id &&
                   std::find(deleted.begin(), deleted.end(), *c.session_id) != deleted.end();
        });
        std::erase_if(d.sessions, [&](const Session& s) { return equals(s.folder_id, id); });
    } else {
        for (auto& s : d.sessions)
            if (equals(s.folder_id, id)) s.folder_id.reset();
    }
    for (auto& f : d.folders)
        if (equals(f.parent_id, id)) f.parent_id.reset();
    std::erase_if(d.folders, [&](const Folder& f) { return f.id == id; });
    return deleted;
}

void remove_session(AppData& d, std::string_view id) {
    std::erase_if(d.sessions, [&](const Session& s) { return s.id == id; });
    std::erase_if(d.saved_commands,
                  [&](const SavedCommand& c) { return equals(c.session_id, id); });
}

void remove_saved_command(AppData& d, std::string_view id) {
    std::erase_if(d.saved_commands, [&](const SavedCommand& c) { return c.id == id; });
}

void remove_category(AppData& d, std::string_view id) {
    auto it = std::find_if(d.command_categories.begin(), d.command_categories.end(),
                           [&](const CommandCategory& c) { return c.id == id; });
    if (it != d.command_categories.end()) {
        const std::string name = it->name;
        for (auto& c : d.saved_commands)
            if (c.category && *c.category == name) c.category.reset();
    }
    std::erase_if(d.command_categories, [&](const CommandCategory& c) { return c.id == id; });
}

Result<void> save_folder(SessionStore& s, Folder folder) {
    return s.update(
        [&](AppData& data, CredentialMap&) { upsert_by_id(data.folders, std::move(folder)); });
}

Result<void> delete_folder(SessionStore& s, std::string_view id, bool delete_sessions) {
    return s.update([&](AppData& data, CredentialMap& credentials) {
        for (const auto& sid : remove_folder(data, id, delete_sessions)) credentials.erase(sid);
    });
}

Result<void> save_command(SessionStore& s, SavedCommand command) {
    return s.update([&](AppData& data, CredentialMap&) {
        upsert_by_id(data.saved_commands, std::move(command));
    });
}

Result<void> delete_command(SessionStore& s, std::string_view id) {
    return s.update([&](AppData& data, CredentialMap&) { remove_saved_command(data, id); });
}

Result<void> save_category(SessionStore& s, CommandCategory category) {
    return s.update([&](AppData& data, CredentialMap&) {
        upsert_by_id(data.command_categories, std::move(category));
    });
}

Result<void> delete_category(SessionStore& s, std::string_view id) {
    return s.update([&](AppData& data, CredentialMap&) { remove_category(data, id); });
}

}  // namespace kd
