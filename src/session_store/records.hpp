#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_describe.hpp"
#include "core/result.hpp"

namespace kd {

class JsonTextReader;
class JsonTextWriter;

struct AuthMethod {
    enum class Type { Password, PrivateKey };
    Type type = Type::Password;
    std::string path;  // only for PrivateKey
    bool operator==(const AuthMethod&) const = default;
};

struct Session {
    std::string id;
    std::string name;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    AuthMethod auth_method;
    std::optional<std::string> folder_id;
    std::int32_t sort_order = 0;
    bool operator==(const Session&) const = default;
};

struct Folder {
    std::string id;
    std::string name;
    std::optional<std::string> parent_id;
    std::string color;
    std::int32_t sort_order = 0;
    bool operator==(const Folder&) const = default;
};

struct SavedCommand {
    std::string id;
    std::string command;
    std::string description;
    std::optional<std::string> session_id;
    std::optional<std::string> category;
    std::int32_t sort_order = 0;
    bool operator==(const SavedCommand&) const = default;
};

struct CommandCategory {
    std::string id;
    std::string name;
    std::int32_t sort_order = 0;
    bool operator==(const CommandCategory&) const = default;
};

struct AppData {
    std::vector<Session> sessions;
    std::vector<Folder> folders;
    std::vector<SavedCommand> saved_commands;
    std::vector<CommandCategory> command_categories;
    bool operator==(const AppData&) const = default;
};

// Writing: pretty is two-space indented with no final newline; compact has no whitespace.
std::string to_json_pretty(const AppData& d);
std::string to_json_compact(const AppData& d);
std::string to_json_pretty(const std::vector<Session>& v);
std::string to_json_pretty(const std::vector<Folder>& v);
std::string to_json_pretty(const std::vector<SavedCommand>& v);
std::string to_json_compact(const Session& s);

// The same lists written as one value inside a larger document (the export file).
void write_sessions(JsonTextWriter& w, const std::vector<Session>& v);
void write_folders(JsonTextWriter& w, const std::vector<Folder>& v);
void write_saved_commands(JsonTextWriter& w, const std::vector<SavedCommand>& v);

// Reading from text (strict; messages end with " at line {} column {}").
Result<AppData> app_data_from_text(std::string_view text);
Result<std::vector<Session>> sessions_from_text(std::string_view text);
Result<std::vector<Folder>> folders_from_text(std::string_view text);
Result<std::vector<SavedCommand>> saved_commands_from_text(std::string_view text);

// The same lists read at a reader that stands inside a larger document (the export file),
// with the same rules and messages; the reader then stands after the list.
Result<void> read_sessions(JsonTextReader& r, std::vector<Session>& out);
Result<void> read_folders(JsonTextReader& r, std::vector<Folder>& out);
Result<void> read_saved_commands(JsonTextReader& r, std::vector<SavedCommand>& out);

// Reading from an already parsed value (command arguments; no positions in messages).
Result<Session> session_from_value(const Json& v);
Result<Folder> folder_from_value(const Json& v);
Result<SavedCommand> saved_command_from_value(const Json& v);
Result<CommandCategory> category_from_value(const Json& v);

}  // namespace kd
