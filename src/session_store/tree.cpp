/*
 * Edits the in-memory tree of folders, sessions, saved commands and command categories, and wraps
 * each edit in one SessionStore::update so the store persists it. Saved commands point at sessions
 * by id and at categories by name, so removing a session or a category also drops or clears the
 * commands tied to it. Deleting a folder runs remove_folder, which deletes or detaches its
 * sessions, lifts its child folders and renumbers the top level. delete_folder then erases the
 * stored credentials of the sessions it returns.
 */
#include "session_store/tree.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/utf8.hpp"
#include "session_store/session_store.hpp"

namespace kd {

namespace {

bool equals(const std::optional<std::string>& ref, std::string_view id) {
    return ref && *ref == id;
}

// Lower case for the scripts names are written in here: ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic. Other letters compare as they are.
std::uint32_t fold_case(std::uint32_t cp) {
    // Worked: 'A' (0x41) and U+0410 gain 0x20 to reach their small letters. U+0400 to U+040F gain
    // 0x50, so U+0401 becomes U+0451. U+00D7 and U+03A2 are left out of the shift.
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) ||
        (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) || (cp >= 0x410 && cp <= 0x42F))
        return cp + 0x20;
    if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
    // This is checked before the Latin Extended-A range, where 0x178, as an even code point past
    // 0x148, would otherwise map to 0x179.
    if (cp == 0x178) return 0xFF;
    if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x138 && cp != 0x149 && cp != 0x17F) {
        // Pairs of capital and small letters; the block changes parity at U+0139 and U+0179.
        bool capital_even = cp < 0x139 || (cp > 0x148 && cp < 0x179);
        // Example: U+0100 is even below U+0139 and becomes U+0101. U+0139 is odd in the middle run
        // and becomes U+013A. Small letters fail the parity test and fall through unchanged.
        if ((cp % 2 == 0) == capital_even) return cp + 1;
    }
    return cp;
}

std::string folded(std::string_view name) {
    // The name is trimmed first, so names that differ only in surrounding white space fold alike.
    name = trim_white_space(name);
    std::string out;
    for (std::size_t i = 0; i < name.size();) append_utf8(out, fold_case(utf8_next(name, i)));
    return out;
}

// Items listed in their tree order: by sort order, equal ones in list order.
template <class T>
std::vector<T*> in_tree_order(std::vector<T*> items) {
    // The sort is stable, so items with equal sort_order keep their order in the vector.
    std::stable_sort(items.begin(), items.end(),
                     [](const T* a, const T* b) { return a->sort_order < b->sort_order; });
    return items;
}

template <class T>
void number_in_order(const std::vector<T*>& items) {
    std::int32_t n = 0;
    for (T* item : items) item->sort_order = n++;
}

// The folder's child folders take its place among the top-level folders (the end, when it
// was not one of them), and its sessions kept at the root come after the root's own, each
// group in its old order: the top level is numbered afresh so nothing moved lands among the
// others by a sort order that only meant something inside the folder.
void renumber_root_after_delete(AppData& d, std::string_view id, bool sessions_moved) {
    std::vector<Folder*> root, moved;
    std::optional<std::size_t> deleted_at;
    // The deleted folder is still in d.folders here and its children still link to it, which is
    // how moved folders are told apart from root ones.
    for (auto& f : d.folders) {
        if (equals(f.parent_id, id))
            moved.push_back(&f);
        else if (!f.parent_id)
            root.push_back(&f);
    }
    root = in_tree_order(std::move(root));
    for (std::size_t i = 0; i < root.size(); ++i)
        if (root[i]->id == id) deleted_at = i;
    // Example: top level A(0), X(1), B(2), with X deleted and its children C and D, gives A, C, D,
    // B numbered 0 to 3. With no child folders nothing is renumbered, and a gap stays where X was.
    if (!moved.empty()) {
        moved = in_tree_order(std::move(moved));
        if (deleted_at) {
            root.erase(root.begin() + static_cast<std::ptrdiff_t>(*deleted_at));
            root.insert(root.begin() + static_cast<std::ptrdiff_t>(*deleted_at), moved.begin(),
                        moved.end());
        } else {
            root.insert(root.end(), moved.begin(), moved.end());
        }
        number_in_order(root);
    }
    // When the sessions were deleted they are already gone from d.sessions, so there is nothing to
    // place.
    if (!sessions_moved) return;
    std::vector<Session*> root_sessions, moved_sessions;
    for (auto& s : d.sessions) {
        if (equals(s.folder_id, id))
            moved_sessions.push_back(&s);
        else if (!s.folder_id)
            root_sessions.push_back(&s);
    }
    if (moved_sessions.empty()) return;
    root_sessions = in_tree_order(std::move(root_sessions));
    for (Session* s : in_tree_order(std::move(moved_sessions))) root_sessions.push_back(s);
    number_in_order(root_sessions);
}

}  // namespace

bool category_name_taken(const AppData& d, const CommandCategory& category) {
    // Excluding the same id lets a category be saved again under its own name or with only its
    // case changed.
    const std::string name = folded(category.name);
    return std::any_of(
        d.command_categories.begin(), d.command_categories.end(),
        [&](const CommandCategory& c) { return c.id != category.id && folded(c.name) == name; });
}

std::string category_exists_text(std::string_view name) {
    return "A category named \"" + std::string(trim_white_space(name)) + "\" already exists.";
}

std::vector<std::string> remove_folder(AppData& d, std::string_view id, bool delete_sessions) {
    std::vector<std::string> deleted;
    // Ids are gathered before erasing so that commands bound to those sessions can be dropped and
    // the caller can erase their credentials.
    if (delete_sessions) {
        for (const auto& s : d.sessions)
            if (equals(s.folder_id, id)) deleted.push_back(s.id);
        std::erase_if(d.saved_commands, [&](const SavedCommand& c) {
            return c.session_id &&
                   std::find(deleted.begin(), deleted.end(), *c.session_id) != deleted.end();
        });
        std::erase_if(d.sessions, [&](const Session& s) { return equals(s.folder_id, id); });
    }
    // This must run before the links to id are reset below, because it finds the moved folders and
    // sessions by those links.
    renumber_root_after_delete(d, id, !delete_sessions);
    if (!delete_sessions) {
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
        // The name is copied because the entry is erased below. When no category has this id, no
        // command is touched.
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
        // Credentials are erased inside the same update, so they are saved or discarded together
        // with the tree change.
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
    // The check runs against the data as it stands before the update. A clash returns the error
    // and nothing is written.
    if (category_name_taken(s.app_data(), category))
        return err(category_exists_text(category.name));
    return s.update([&](AppData& data, CredentialMap&) {
        upsert_by_id(data.command_categories, std::move(category));
    });
}

Result<void> delete_category(SessionStore& s, std::string_view id) {
    return s.update([&](AppData& data, CredentialMap&) { remove_category(data, id); });
}

}  // namespace kd
