/*
 * Tests the edits on the saved tree of folders, sessions, commands and categories: folder removal
 * with or without its sessions, the renumbering of the top level after a removal, the category
 * name clash rule, category removal, and replace-or-append by id. The last tests run the same
 * rules through dispatcher commands on a store with files on disk, then reopen it to check what
 * was written. The helpers build records with only the id and placement varying, so each case
 * states just the fields it checks.
 */
#include "session_store/tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/app.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "session_store/session_store.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using kd::Json;
using Opt = std::optional<std::string>;

// The id doubles as the name and the host prefix; a folder of nullopt means the session sits at
// the root.
kd::Session session(std::string id, Opt folder) {
    kd::Session s;
    s.id = std::move(id);
    s.name = s.id;
    s.host = s.id + ".example";
    s.username = std::string(1, 'u');
    s.folder_id = std::move(folder);
    return s;
}
kd::Folder folder(std::string id, Opt parent) {
    // Fields in order: id, name "F", parent, a fixed colour string and sort order 0.
    return {std::move(id), "F", std::move(parent), "#58a6ff", 0};
}
kd::SavedCommand command(std::string id, Opt session_id, Opt category = std::nullopt) {
    // Only the id, the bound session and the category vary; the other fields are fixed.
    return {std::move(id), "ls", "", std::move(session_id), std::move(category), 0};
}

// A holds S1 (with a bound command) and sub-folder B; B holds S2; S3 is at the root.
kd::AppData tree() {
    // The tree also has C under B and S4 in A; c2 is bound to no session and c4 to S3.
    kd::AppData d;
    d.folders = {folder("A", std::nullopt), folder("B", "A"), folder("C", "B")};
    d.sessions = {session("S1", "A"), session("S2", "B"), session("S3", std::nullopt),
                  session("S4", "A")};
    d.saved_commands = {command("c1", "S1"), command("c2", std::nullopt), command("c3", "S2"),
                        command("c4", "S3")};
    return d;
}

// Keeps list order, so a comparison checks both which items remain and their order.
std::vector<std::string> ids(const auto& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.id);
    return out;
}

// Trace "with sessions": removing A deletes S1 and S4 and returns them in list order, drops c1
// (bound to S1), and moves B to the root while C stays in B. When sessions are kept they move to
// the root instead and no command is dropped. Removing B sends C to the root, not into A. An
// unknown id returns nothing and changes nothing.
TEST(FolderDelete, Rules) {
    struct Case {
        const char* name;
        std::string id;
        bool delete_sessions;
        std::vector<std::string> deleted, sessions, folders, commands;
        std::vector<Opt> session_folders, parents;
    };
    const Case cases[] = {
        {"with sessions",
         "A",
         true,
         {"S1", "S4"},
         {"S2", "S3"},
         {"B", "C"},
         {"c2", "c3", "c4"},
         {"B", std::nullopt},
         {std::nullopt, "B"}},
        {"keeping sessions",
         "A",
         false,
         {},
         {"S1", "S2", "S3", "S4"},
         {"B", "C"},
         {"c1", "c2", "c3", "c4"},
         {std::nullopt, "B", std::nullopt, std::nullopt},
         {std::nullopt, "B"}},
        {"nested folder",
         "B",
         true,
         {"S2"},
         {"S1", "S3", "S4"},
         {"A", "C"},
         {"c1", "c2", "c4"},
         {"A", std::nullopt, "A"},
         {std::nullopt, std::nullopt}},
        {"unknown id still clears references",
         "X",
         true,
         {},
         {"S1", "S2", "S3", "S4"},
         {"A", "B", "C"},
         {"c1", "c2", "c3", "c4"},
         {"A", "B", std::nullopt, "A"},
         {std::nullopt, "A", "B"}},
    };
    for (const auto& c : cases) {
        auto d = tree();
        // The returned list holds the ids of the deleted sessions, empty when they are kept.
        EXPECT_EQ(kd::remove_folder(d, c.id, c.delete_sessions), c.deleted) << c.name;
        EXPECT_EQ(ids(d.sessions), c.sessions) << c.name;
        EXPECT_EQ(ids(d.folders), c.folders) << c.name;
        EXPECT_EQ(ids(d.saved_commands), c.commands) << c.name;
        std::vector<Opt> sf, pf;
        for (auto& s : d.sessions) sf.push_back(s.folder_id);
        for (auto& f : d.folders) pf.push_back(f.parent_id);
        EXPECT_EQ(sf, c.session_folders) << c.name;
        EXPECT_EQ(pf, c.parents) << c.name;
    }
    // Sessions of a folder id that no folder has are still moved to the root.
    auto d = tree();
    // No folder has this id, yet the session still moves to the root and is not left pointing at
    // it.
    d.sessions.push_back(session("S5", "ghost"));
    kd::remove_folder(d, "ghost", false);
    EXPECT_EQ(d.sessions.back().folder_id, std::nullopt);
}

// The top level after a delete: the folder's child folders in its place, its kept sessions
// after the root's own, each group in its own order, numbered afresh.
TEST(FolderDelete, MovedItemsKeepTheirOrderAtTheTopLevel) {
    // Builders that set an explicit sort order, so the cases can test how orders are rebuilt.
    auto numbered = [](std::string id, Opt parent, std::int32_t order) {
        auto f = folder(std::move(id), std::move(parent));
        f.sort_order = order;
        return f;
    };
    auto placed = [](std::string id, Opt in, std::int32_t order) {
        auto s = session(std::move(id), std::move(in));
        s.sort_order = order;
        return s;
    };
    struct Case {
        const char* name;
        std::string id;
        bool delete_sessions;
        std::vector<std::string> top_folders, top_sessions;
    };
    // Trace 1: B sits at top order 1; its children B2 (0) and B1 (1) take its place between A and
    // C, giving A, B2, B1, C. Its kept sessions S2 (0) and S1 (1) follow the root's R1 and R2.
    // Trace 3: B2 is nested, so its children N2 (3) and N1 (5) go after all the top folders, and
    // S3 goes after R1 and R2.
    const Case cases[] = {
        {"top-level folder, sessions kept",
         "B",
         false,
         {"A", "B2", "B1", "C"},
         {"R1", "R2", "S2", "S1"}},
        {"top-level folder, sessions deleted", "B", true, {"A", "B2", "B1", "C"}, {"R1", "R2"}},
        {"nested folder: children at the end",
         "B2",
         false,
         {"A", "B", "C", "N2", "N1"},
         {"R1", "R2", "S3"}},
    };
    for (const auto& c : cases) {
        kd::AppData d;
        // Sort orders of children start at 0 inside their folder, as the page numbers them.
        d.folders = {numbered("C", std::nullopt, 2), numbered("B", std::nullopt, 1),
                     numbered("A", std::nullopt, 0), numbered("B1", "B", 1),
                     numbered("B2", "B", 0),         numbered("N1", "B2", 5),
                     numbered("N2", "B2", 3)};
        d.sessions = {placed("S1", "B", 1), placed("R2", std::nullopt, 1), placed("S2", "B", 0),
                      placed("R1", std::nullopt, 0), placed("S3", "B2", 0)};
        kd::remove_folder(d, c.id, c.delete_sessions);
        std::vector<kd::Folder> top;
        for (auto& f : d.folders)
            if (!f.parent_id) top.push_back(f);
        // A stable sort, so equal orders would keep list order; the loop below then checks that
        // the orders run 0, 1, 2 with no gaps or ties.
        std::stable_sort(top.begin(), top.end(),
                         [](auto& a, auto& b) { return a.sort_order < b.sort_order; });
        EXPECT_EQ(ids(top), c.top_folders) << c.name;
        std::vector<kd::Session> root;
        for (auto& s : d.sessions)
            if (!s.folder_id) root.push_back(s);
        std::stable_sort(root.begin(), root.end(),
                         [](auto& a, auto& b) { return a.sort_order < b.sort_order; });
        EXPECT_EQ(ids(root), c.top_sessions) << c.name;
        for (std::size_t i = 0; i < top.size(); ++i)
            EXPECT_EQ(top[i].sort_order, static_cast<std::int32_t>(i)) << c.name;
    }
}

// Case is ignored for non-ASCII letters too, and blanks around the name are trimmed. "Arger"
// differs from "Ärger", so letters are not folded to their base form. The same name under the
// category's own id is a rename, not a clash, while k2 asking for "DOCKER" is refused.
TEST(CategoryName, TakenIgnoringCaseAndBlanks) {
    kd::AppData d;
    d.command_categories = {{"k1", "Docker", 0}, {"k2", "Ärger", 1}, {"k3", "Сеть", 2}};
    struct Case {
        std::string id, name;
        bool taken;
    };
    const Case cases[] = {
        {"new", "Docker", true}, {"new", "DOCKER", true}, {"new", " docker ", true},
        {"new", "ärger", true},  {"new", "СЕТЬ", true},   {"new", "Dockers", false},
        {"k1", "docker", false},  // its own rename
        {"k2", "DOCKER", true},  {"new", "Arger", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kd::category_name_taken(d, {c.id, c.name, 0}), c.taken) << c.id << " " << c.name;
}

// The store refuses a second category of a name, in add and in rename, and keeps what it had.
TEST(TreeCommands, SaveCategoryRefusesATakenName) {
    kdtest::TempDir home;
    kdtest::InProcessApp app(home.path() / ".keldarion");
    // Seeds two categories through the store, so the commands below start from saved data.
    ASSERT_TRUE(app.store.update([](kd::AppData& d, kd::CredentialMap&) {
        d.command_categories = {{"k1", "Docker", 0}, {"k2", "Other", 1}};
    }));
    struct Case {
        const char *id, *name, *error;
    };
    for (const Case& c : {Case{"k3", "docker", "A category named \"docker\" already exists."},
                          Case{"k2", " DOCKER", "A category named \"DOCKER\" already exists."}}) {
        auto r =
            app.d.call("save_category_cmd",
                       Json{{"category", Json{{"id", c.id}, {"name", c.name}, {"sort_order", 2}}}});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error);
    }
    // Renaming k1 to a different case of its own name is allowed.
    auto ok =
        app.d.call("save_category_cmd",
                   Json{{"category", Json{{"id", "k1"}, {"name", "docker"}, {"sort_order", 0}}}});
    ASSERT_TRUE(ok) << ok.error();
    // Reading the files again shows the rename kept in place and neither refused entry added.
    auto reopened = kd::SessionStore::open(home.path() / ".keldarion");
    ASSERT_EQ(reopened.app_data().command_categories.size(), 2u);
    EXPECT_EQ(reopened.app_data().command_categories[0].name, "docker");
    EXPECT_EQ(reopened.app_data().command_categories[1].name, "Other");
}

// Only commands whose category equals the removed category's name byte for byte are cleared, so
// "docker" and "Docker " survive. Removing k3 clears both "Docker" commands even though k1 keeps
// the same name. An unknown id removes nothing and clears nothing.
TEST(CategoryDelete, ClearsOnlyExactNames) {
    struct Case {
        const char* name;
        std::string id;
        std::vector<Opt> categories_after;
        std::vector<std::string> remaining;
    };
    const Case cases[] = {
        {"exact bytes only",
         "k1",
         {std::nullopt, "docker", "Docker ", std::nullopt, std::nullopt},
         {"k2", "k3"}},
        {"second category of the same name",
         "k3",
         {std::nullopt, "docker", "Docker ", std::nullopt, std::nullopt},
         {"k1", "k2"}},
        {"unknown id",
         "zz",
         {"Docker", "docker", "Docker ", std::nullopt, "Docker"},
         {"k1", "k2", "k3"}},
    };
    for (const auto& c : cases) {
        kd::AppData d;
        d.command_categories = {{"k1", "Docker", 0}, {"k2", "Other", 1}, {"k3", "Docker", 2}};
        d.saved_commands = {command("a", std::nullopt, "Docker"),
                            command("b", std::nullopt, "docker"),
                            command("c", std::nullopt, "Docker "), command("d", std::nullopt),
                            command("e", std::nullopt, "Docker")};
        kd::remove_category(d, c.id);
        std::vector<Opt> got;
        for (auto& x : d.saved_commands) got.push_back(x.category);
        EXPECT_EQ(got, c.categories_after) << c.name;
        EXPECT_EQ(ids(d.command_categories), c.remaining) << c.name;
    }
}

// The first entry with the id is replaced whole, parent included; the later duplicate "a" keeps
// parent "x", and an id not yet present is appended at the end.
TEST(Upsert, ReplacesFirstInPlaceOrAppends) {
    std::vector<kd::Folder> list = {folder("a", std::nullopt), folder("b", std::nullopt),
                                    folder("a", "x")};
    kd::upsert_by_id(list, kd::Folder{"a", "renamed", "b", "#fff", 7});
    ASSERT_EQ(ids(list), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(list[0], (kd::Folder{"a", "renamed", "b", "#fff", 7}));
    EXPECT_EQ(list[2].parent_id, Opt("x"));
    kd::upsert_by_id(list, folder("c", "c"));
    EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "b", "a", "c"}));
}

// Folder deletion through the commands: works while locked, drops the stored passwords of
// the deleted sessions only, and reaches the data files.
TEST(TreeCommands, DeleteFolderWhileLockedRemovesPasswordsAndPersists) {
    kdtest::TempDir home;
    kdtest::InProcessApp app(home.path() / ".keldarion");
    auto& d = app.d;
    auto& store = app.store;
    // Passwords are keyed by session id; the extra key belongs to no session and must survive.
    ASSERT_TRUE(store.update([](kd::AppData& data, kd::CredentialMap& c) {
        data = tree();
        c = {{"S1", "tok1"}, {"S2", "tok2"}, {"__ai_api_key__openai", "tok3"}};
    }));

    // Succeeds without an unlock and does not stamp the activity clock, as last_activity stays
    // unset.
    auto r = d.call("delete_folder_cmd", Json{{"id", "A"}, {"deleteSessions", true}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "null");
    // Only S1 had a password among the deleted sessions; S4 had none, so its absence is not an
    // error.
    EXPECT_EQ(store.credential_map(),
              (kd::CredentialMap{{"S2", "tok2"}, {"__ai_api_key__openai", "tok3"}}));
    EXPECT_FALSE(store.last_activity().has_value());

    auto reopened = kd::SessionStore::open(home.path() / ".keldarion");
    EXPECT_EQ(ids(reopened.app_data().sessions), (std::vector<std::string>{"S2", "S3"}));
    EXPECT_EQ(reopened.credential_map().size(), 2u);

    // A null where a boolean is needed is refused by argument parsing, before any change.
    auto bad = d.call("delete_folder_cmd", Json{{"id", "B"}, {"deleteSessions", nullptr}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "invalid args `deleteSessions` for command `delete_folder_cmd`: invalid type: null, "
              "expected a boolean");
}

}  // namespace
