#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "session_store/records.hpp"

namespace kd {

class SessionStore;

// Rules on the session tree in memory; ids are compared byte for byte. The store operations
// below apply them and then persist.

// Replaces the first record with the same id in place, else appends.
template <class T>
void upsert_by_id(std::vector<T>& list, T record) {
    for (auto& r : list) {
        if (r.id == record.id) {
            r = std::move(record);
            return;
        }
    }
    list.push_back(std::move(record));
}

// Removes the folder. Its direct sessions are deleted (with the saved commands bound to them)
// or moved to the root, after the root's own sessions; its direct child folders move to the
// top level, in its place. The top level is then numbered 0, 1, ... in that order. Returns the ids
// of the deleted sessions, whose stored passwords the caller removes.
std::vector<std::string> remove_folder(AppData& d, std::string_view id, bool delete_sessions);
// Removes every session with this id and the saved commands bound to it.
void remove_session(AppData& d, std::string_view id);
void remove_saved_command(AppData& d, std::string_view id);
// Whether another category (another id) has this name, letter case and surrounding white
// space ignored: commands refer to a category by name, so two of one name would share them.
bool category_name_taken(const AppData& d, const CommandCategory& category);
// "A category named "{name}" already exists." with the name trimmed.
std::string category_exists_text(std::string_view name);
// Clears the category's name from the saved commands that carry it, then removes every
// category with this id.
void remove_category(AppData& d, std::string_view id);

// Store operations: the caller holds the store lock. Each is one change of the store
// (SessionStore::update): when it is not saved, memory stays as it was too.
Result<void> save_folder(SessionStore& s, Folder folder);
Result<void> delete_folder(SessionStore& s, std::string_view id, bool delete_sessions);
Result<void> save_command(SessionStore& s, SavedCommand command);
Result<void> delete_command(SessionStore& s, std::string_view id);
// Refuses a name another category has (category_name_taken).
Result<void> save_category(SessionStore& s, CommandCategory category);
Result<void> delete_category(SessionStore& s, std::string_view id);

}  // namespace kd
