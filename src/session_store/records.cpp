/*
 * Reads and writes the store's record types (sessions, folders, saved commands, command categories
 * and the AppData bundle) as JSON. Input comes either from a streaming JsonTextReader, whose
 * errors carry a position, or from an already parsed Json value, whose errors do not. Each record
 * type has a Spec specialization that pairs its field table with a `member` switch; read_record
 * walks the record and calls back with each field's index, and the read_into overloads then read
 * that member by its type. AuthMethod has its own readers because it takes both an object form and
 * an array form. Writing uses overloaded `write` functions on a JsonTextWriter, and the exported
 * functions at the end wrap both directions.
 */
#include "session_store/records.hpp"

#include "core/args.hpp"
#include "core/json_text.hpp"

namespace kd {

namespace {

// ---- shapes ----

constexpr FieldSpec kSessionFields[] = {
    {"id"},
    {"name"},
    {"host"},
    {"port"},
    {"username"},
    {"auth_method"},
    {"folder_id", false, true},
    {"sort_order"},
};
// Field names here and in the other tables must stay in the order of the matching `member` switch,
// since read_record reports fields by index.
constexpr FieldSpec kFolderFields[] = {
    {"id"}, {"name"}, {"parent_id", false, true}, {"color"}, {"sort_order"},
};
// `category` may be cut off an array, but `sort_order` after it may not.
constexpr FieldSpec kSavedCommandFields[] = {
    {"id"},
    {"command"},
    {"description"},
    {"session_id", false, true},
    {"category", false, false},
    {"sort_order"},
};
// `saved_commands` and `command_categories` in the AppData table below carry the same flags as
// `category` above.
constexpr FieldSpec kCategoryFields[] = {{"id"}, {"name"}, {"sort_order"}};
constexpr FieldSpec kAppDataFields[] = {
    {"sessions"},
    {"folders"},
    {"saved_commands", false, false},
    {"command_categories", false, false},
};

// The primary template marks a type as not a record, so the Record concept steers only the
// specialized structs to the record readers; strings, numbers, vectors and AuthMethod use their
// own overloads.
template <class T>
struct Spec {
    static constexpr bool is_record = false;
};

template <class T>
concept Record = Spec<T>::is_record;

// ---- typed readers, one overload per member type and source ----

Result<void> read_into(JsonTextReader& r, std::string& out);
Result<void> read_into(const Json& v, std::string& out);
Result<void> read_into(JsonTextReader& r, std::optional<std::string>& out);
Result<void> read_into(const Json& v, std::optional<std::string>& out);
Result<void> read_into(JsonTextReader& r, std::uint16_t& out);
Result<void> read_into(const Json& v, std::uint16_t& out);
Result<void> read_into(JsonTextReader& r, std::int32_t& out);
Result<void> read_into(const Json& v, std::int32_t& out);
Result<void> read_into(JsonTextReader& r, AuthMethod& out);
Result<void> read_into(const Json& v, AuthMethod& out);
// All overloads are declared before the Spec bodies, which are templates over the source type and
// call read_into for each member, including the record and vector readers that recurse into each
// other.
template <Record T>
Result<void> read_into(JsonTextReader& r, T& out);
template <Record T>
Result<void> read_into(const Json& v, T& out);
template <class T>
Result<void> read_into(JsonTextReader& r, std::vector<T>& out);
template <class T>
Result<void> read_into(const Json& v, std::vector<T>& out);

template <>
struct Spec<Session> {
    static constexpr bool is_record = true;
    // `shape` holds the struct's name for messages, the expected-length text and the field table;
    // the "8 elements" count matches kSessionFields.
    static constexpr RecordSpec shape{"struct Session", "struct Session with 8 elements",
                                      kSessionFields};
    // `Src` is either a JsonTextReader or a const Json, so one switch serves both kinds of input;
    // index i follows kSessionFields.
    template <class Src>
    static Result<void> member(Src& src, Session& s, std::size_t i) {
        switch (i) {
            case 0:
                return read_into(src, s.id);
            case 1:
                return read_into(src, s.name);
            case 2:
                return read_into(src, s.host);
            case 3:
                return read_into(src, s.port);
            case 4:
                return read_into(src, s.username);
            case 5:
                return read_into(src, s.auth_method);
            case 6:
                return read_into(src, s.folder_id);
            // Index 7, `sort_order`, the last field in the table.
            default:
                return read_into(src, s.sort_order);
        }
    }
};

template <>
struct Spec<Folder> {
    static constexpr bool is_record = true;
    static constexpr RecordSpec shape{"struct Folder", "struct Folder with 5 elements",
                                      kFolderFields};
    template <class Src>
    static Result<void> member(Src& src, Folder& f, std::size_t i) {
        switch (i) {
            case 0:
                return read_into(src, f.id);
            case 1:
                return read_into(src, f.name);
            case 2:
                return read_into(src, f.parent_id);
            case 3:
                return read_into(src, f.color);
            // Index 4, `sort_order`.
            default:
                return read_into(src, f.sort_order);
        }
    }
};

template <>
struct Spec<SavedCommand> {
    static constexpr bool is_record = true;
    static constexpr RecordSpec shape{"struct SavedCommand", "struct SavedCommand with 6 elements",
                                      kSavedCommandFields};
    template <class Src>
    static Result<void> member(Src& src, SavedCommand& c, std::size_t i) {
        switch (i) {
            case 0:
                return read_into(src, c.id);
            case 1:
                return read_into(src, c.command);
            case 2:
                return read_into(src, c.description);
            case 3:
                return read_into(src, c.session_id);
            case 4:
                return read_into(src, c.category);
            // Index 5, `sort_order`; index 4 is `category`, which the table lets an array leave
            // out.
            default:
                return read_into(src, c.sort_order);
        }
    }
};

template <>
struct Spec<CommandCategory> {
    static constexpr bool is_record = true;
    static constexpr RecordSpec shape{"struct CommandCategory",
                                      "struct CommandCategory with 3 elements", kCategoryFields};
    template <class Src>
    static Result<void> member(Src& src, CommandCategory& c, std::size_t i) {
        switch (i) {
            case 0:
                return read_into(src, c.id);
            case 1:
                return read_into(src, c.name);
            // Index 2, `sort_order`.
            default:
                return read_into(src, c.sort_order);
        }
    }
};

template <>
struct Spec<AppData> {
    static constexpr bool is_record = true;
    static constexpr RecordSpec shape{"struct AppData", "struct AppData with 4 elements",
                                      kAppDataFields};
    template <class Src>
    static Result<void> member(Src& src, AppData& d, std::size_t i) {
        // The lists are read by the vector overloads, which themselves call the record readers for
        // each element.
        switch (i) {
            case 0:
                return read_into(src, d.sessions);
            case 1:
                return read_into(src, d.folders);
            case 2:
                return read_into(src, d.saved_commands);
            default:
                return read_into(src, d.command_categories);
        }
    }
};

// Moves the value into `out` on success; on failure the error is passed on and `out` keeps its
// value.
template <class T>
Result<void> assign(Result<T>&& r, T& out) {
    if (!r) return err(std::move(r.error()));
    out = std::move(*r);
    return {};
}

Result<void> read_into(JsonTextReader& r, std::string& out) {
    return assign(read_text_value(r), out);
}
Result<void> read_into(const Json& v, std::string& out) { return assign(read_string(v), out); }

Result<void> read_into(JsonTextReader& r, std::optional<std::string>& out) {
    return assign(read_opt_text_value(r), out);
}
// A JSON null clears the optional; any other non-string value fails in read_string.
Result<void> read_into(const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    auto s = read_string(v);
    if (!s) return err(s.error());
    out = std::move(*s);
    return {};
}

// The bound 0xFFFF makes a port such as 65536 fail with a "u16" message, so the cast below never
// wraps.
Result<void> read_into(JsonTextReader& r, std::uint16_t& out) {
    auto n = read_unsigned_value(r, 0xFFFF, "u16");
    if (!n) return err(n.error());
    out = static_cast<std::uint16_t>(*n);
    return {};
}
Result<void> read_into(const Json& v, std::uint16_t& out) {
    auto n = read_unsigned(v, 0xFFFF, "u16");
    if (!n) return err(n.error());
    out = static_cast<std::uint16_t>(*n);
    return {};
}

// The value is checked against the full int32 range first, so the narrowing cast keeps it
// unchanged.
Result<void> read_into(JsonTextReader& r, std::int32_t& out) {
    auto n = read_signed_value(r, INT32_MIN, INT32_MAX, "i32");
    if (!n) return err(n.error());
    out = static_cast<std::int32_t>(*n);
    return {};
}
Result<void> read_into(const Json& v, std::int32_t& out) {
    auto n = read_signed(v, INT32_MIN, INT32_MAX, "i32");
    if (!n) return err(n.error());
    out = static_cast<std::int32_t>(*n);
    return {};
}

// read_record walks the record and calls the lambda with each field's index; the Spec switch picks
// the member to fill.
template <Record T>
Result<void> read_into(JsonTextReader& r, T& out) {
    return read_record(r, Spec<T>::shape, [&out](JsonTextReader& rr, std::size_t i) {
        return Spec<T>::member(rr, out, i);
    });
}

template <Record T>
Result<void> read_into(const Json& v, T& out) {
    return read_record(v, Spec<T>::shape,
                       [&out](const Json& e, std::size_t i) { return Spec<T>::member(e, out, i); });
}

// A list fails as a whole at its first bad element.
template <class T>
Result<void> read_into(JsonTextReader& r, std::vector<T>& out) {
    // Peeking first lets a non-array fail with a type message at this position before anything is
    // consumed; `out` is cleared only once the array is open.
    auto k = r.peek_value();
    if (!k) return err(k.error());
    if (*k != JsonTextReader::ValueKind::Array) return invalid_type_here(r, "a sequence");
    if (auto b = r.begin_array(); !b) return b;
    out.clear();
    for (;;) {
        auto more = r.next_element();
        if (!more) return err(more.error());
        // next_element reports false when the array closes, which ends the list with success.
        if (!*more) return {};
        T item;
        if (auto e = read_into(r, item); !e) return e;
        out.push_back(std::move(item));
    }
}

template <class T>
Result<void> read_into(const Json& v, std::vector<T>& out) {
    // A non-array value leaves `out` as it was; an array's size is used to reserve room up front.
    if (!v.is_array()) return err(invalid_type_text(describe_json(v), "a sequence"));
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
        T item;
        if (auto r = read_into(e, item); !r) return r;
        out.push_back(std::move(item));
    }
    return {};
}

// ---- AuthMethod ----

constexpr const char* kAuthExpected = "internally tagged enum AuthMethod";

// The offending name goes through message_excerpt before it is placed in the message.
std::string unknown_variant(const std::string& name) {
    return "unknown variant `" + message_excerpt(name) + "`, expected `Password` or `PrivateKey`";
}

Result<AuthMethod::Type> tag_from_name(const std::string& name) {
    if (name == "Password") return AuthMethod::Type::Password;
    if (name == "PrivateKey") return AuthMethod::Type::PrivateKey;
    return err(unknown_variant(name));
}

// The tag must be a string scalar: an object or array fails before it is read, and a number or
// bool fails with the scalar's description. Both kinds of error are given the reader's position.
Result<AuthMethod::Type> read_tag(JsonTextReader& r) {
    auto k = r.peek_value();
    if (!k) return err(k.error());
    if (*k != JsonTextReader::ValueKind::Scalar) return invalid_type_here(r, "variant identifier");
    auto s = r.read_scalar();
    if (!s) return err(s.error());
    if (!s->value.is_string())
        return err(r.located(invalid_type_text(s->describe(), "variant identifier")));
    auto t = tag_from_name(s->value.get_ref<const std::string&>());
    if (!t) return err(r.located(t.error()));
    return *t;
}

// Same rules as the text reader, but the message has no position.
Result<AuthMethod::Type> read_tag(const Json& v) {
    if (!v.is_string()) return err(invalid_type_text(describe_json(v), "variant identifier"));
    return tag_from_name(v.get_ref<const std::string&>());
}

std::string invalid_length(std::size_t n, const char* expected) {
    return "invalid length " + std::to_string(n) + ", expected " + expected;
}

constexpr const char* kPrivateKeyOneElement =
    "struct variant AuthMethod::PrivateKey with 1 element";

// Keys may come in any order, and other keys are skipped. A `path` met before `type` can't be
// judged yet: for Password it is ignored, for PrivateKey it must be a string and appear once. So
// {"path": "a", "path": "b", "type": "Password"} is read as Password, while the same object with
// type PrivateKey fails with "duplicate field `path`".
Result<void> read_auth_object(JsonTextReader& r, AuthMethod& out) {
    if (auto b = r.begin_object(); !b) return b;
    std::optional<AuthMethod::Type> tag;
    bool have_path = false;
    std::string path;
    // `path` members met before `type`: judged only once the variant is known.
    struct EarlyPath {
        bool is_string;
        std::string text;  // the path, or the description of the value
    };
    std::vector<EarlyPath> early;
    std::string key;
    for (;;) {
        auto more = r.next_key(key);
        if (!more) return err(more.error());
        if (!*more) break;
        if (key == "type") {
            if (tag) return err(r.located("duplicate field `type`"));
            auto t = read_tag(r);
            if (!t) return err(t.error());
            tag = *t;
            // Errors about an early path are reported at the reader's position after the `type`
            // value, since the path was consumed earlier.
            if (*tag == AuthMethod::Type::PrivateKey && !early.empty()) {
                if (!early[0].is_string)
                    return err(r.located(invalid_type_text(early[0].text, "a string")));
                if (early.size() > 1) return err(r.located("duplicate field `path`"));
                path = std::move(early[0].text);
                have_path = true;
            }
            // Cleared for both tags: for Password the early paths are simply dropped.
            early.clear();
        } else if (key == "path" && !tag) {
            auto k = r.peek_value();
            if (!k) return err(k.error());
            if (*k == JsonTextReader::ValueKind::Scalar) {
                auto s = r.read_scalar();
                if (!s) return err(s.error());
                if (s->value.is_string())
                    early.push_back({true, std::move(s->value.get_ref<std::string&>())});
                else
                    early.push_back({false, s->describe()});
            } else {
                // An object or array given as `path` is skipped, and only "map" or "sequence" is
                // kept for a later type message.
                early.push_back(
                    {false, *k == JsonTextReader::ValueKind::Object ? "map" : "sequence"});
                if (auto sk = r.skip_value(); !sk) return sk;
            }
        } else if (key == "path" && *tag == AuthMethod::Type::PrivateKey) {
            if (have_path) return err(r.located("duplicate field `path`"));
            auto p = read_text_value(r);
            if (!p) return err(p.error());
            path = std::move(*p);
            have_path = true;
        } else {
            if (auto sk = r.skip_value(); !sk) return sk;
        }
    }
    // A missing `type` is found only after the whole object is read, so the position is at its
    // end.
    if (!tag) return err(r.located("missing field `type`"));
    if (*tag == AuthMethod::Type::PrivateKey && !have_path)
        return err(r.located("missing field `path`"));
    out.type = *tag;
    // A Password result always has an empty path, whatever the input held.
    out.path = *tag == AuthMethod::Type::PrivateKey ? std::move(path) : std::string();
    return {};
}

// The array form is ["Password"] or ["PrivateKey", path]; an empty array fails as "missing field
// `type`", and ["PrivateKey"] fails with "invalid length 0".
Result<void> read_auth_array(JsonTextReader& r, AuthMethod& out) {
    if (auto b = r.begin_array(); !b) return b;
    auto more = r.next_element();
    if (!more) return err(more.error());
    if (!*more) return err(r.located("missing field `type`"));
    auto tag = read_tag(r);
    if (!tag) return err(tag.error());
    std::string path;
    std::size_t further = 0;
    if (*tag == AuthMethod::Type::PrivateKey) {
        more = r.next_element();
        if (!more) return err(more.error());
        if (!*more) return err(r.located(invalid_length(0, kPrivateKeyOneElement)));
        auto p = read_text_value(r);
        if (!p) return err(p.error());
        path = std::move(*p);
        further = 1;
    }
    // Extra elements are all skipped and counted before judging, so the message gives their full
    // number: ["Password", 1, 2] yields "invalid length 2, expected 0 elements in sequence", and
    // ["PrivateKey", "a", "b"] yields "invalid length 2, expected 1 element in sequence".
    for (;;) {
        more = r.next_element();
        if (!more) return err(more.error());
        if (!*more) break;
        if (auto sk = r.skip_value(); !sk) return sk;
        ++further;
    }
    if (*tag == AuthMethod::Type::Password && further > 0)
        return err(r.located(invalid_length(further, "0 elements in sequence")));
    if (*tag == AuthMethod::Type::PrivateKey && further > 1)
        return err(r.located(invalid_length(further, "1 element in sequence")));
    out.type = *tag;
    out.path = std::move(path);
    return {};
}

// Any other kind of value, such as a bare string, fails with the expected "internally tagged enum
// AuthMethod".
Result<void> read_into(JsonTextReader& r, AuthMethod& out) {
    auto k = r.peek_value();
    if (!k) return err(k.error());
    if (*k == JsonTextReader::ValueKind::Object) return read_auth_object(r, out);
    if (*k == JsonTextReader::ValueKind::Array) return read_auth_array(r, out);
    return invalid_type_here(r, kAuthExpected);
}

Result<void> read_into(const Json& v, AuthMethod& out) {
    // For the object form only `type`, and `path` for PrivateKey, are looked up; other keys, and
    // `path` under Password, are ignored.
    if (v.is_object()) {
        auto t = v.find("type");
        if (t == v.end()) return err("missing field `type`");
        auto tag = read_tag(*t);
        if (!tag) return err(tag.error());
        out.type = *tag;
        out.path.clear();
        if (*tag == AuthMethod::Type::Password) return {};
        auto p = v.find("path");
        if (p == v.end()) return err("missing field `path`");
        return read_into(*p, out.path);
    }
    // The path is read before the length is checked, so ["PrivateKey", 5, "x"] fails on the type
    // of 5 rather than on the length.
    if (v.is_array()) {
        if (v.empty()) return err("missing field `type`");
        auto tag = read_tag(v[0]);
        if (!tag) return err(tag.error());
        const std::size_t further = v.size() - 1;
        if (*tag == AuthMethod::Type::Password) {
            if (further > 0) return err(invalid_length(further, "0 elements in sequence"));
            // The default AuthMethod is Password with an empty path.
            out = AuthMethod{};
            return {};
        }
        if (further == 0) return err(invalid_length(0, kPrivateKeyOneElement));
        std::string path;
        if (auto p = read_into(v[1], path); !p) return p;
        if (further > 1) return err(invalid_length(further, "1 element in sequence"));
        out.type = AuthMethod::Type::PrivateKey;
        out.path = std::move(path);
        return {};
    }
    return err(invalid_type_text(describe_json(v), kAuthExpected));
}

// ---- entry points ----

template <class T>
Result<T> from_text(std::string_view text) {
    // The value starts from its defaults, such as port 22 for a Session, before the reader fills
    // it.
    JsonTextReader r(text);
    T out{};
    if (auto e = read_into(r, out); !e) return err(std::move(e.error()));
    // The value is returned only if finish() also succeeds on what follows it in the text.
    if (auto f = r.finish(); !f) return err(std::move(f.error()));
    return out;
}

template <class T>
Result<T> from_value(const Json& v) {
    T out{};
    if (auto e = read_into(v, out); !e) return err(std::move(e.error()));
    return out;
}

// ---- writing ----

void write(JsonTextWriter& w, const AuthMethod& a) {
    w.begin_object();
    w.key("type");
    if (a.type == AuthMethod::Type::PrivateKey) {
        w.string("PrivateKey");
        w.string_member("path", a.path);
    } else {
        w.string("Password");
    }
    w.end_object();
}

// Members are written in the order of kSessionFields.
void write(JsonTextWriter& w, const Session& s) {
    w.begin_object();
    w.string_member("id", s.id);
    w.string_member("name", s.name);
    w.string_member("host", s.host);
    w.unsigned_member("port", s.port);
    w.string_member("username", s.username);
    w.key("auth_method");
    write(w, s.auth_method);
    w.opt_string_member("folder_id", s.folder_id);
    w.integer_member("sort_order", s.sort_order);
    w.end_object();
}

void write(JsonTextWriter& w, const Folder& f) {
    w.begin_object();
    w.string_member("id", f.id);
    w.string_member("name", f.name);
    w.opt_string_member("parent_id", f.parent_id);
    w.string_member("color", f.color);
    w.integer_member("sort_order", f.sort_order);
    w.end_object();
}

void write(JsonTextWriter& w, const SavedCommand& c) {
    w.begin_object();
    w.string_member("id", c.id);
    w.string_member("command", c.command);
    w.string_member("description", c.description);
    w.opt_string_member("session_id", c.session_id);
    w.opt_string_member("category", c.category);
    w.integer_member("sort_order", c.sort_order);
    w.end_object();
}

void write(JsonTextWriter& w, const CommandCategory& c) {
    w.begin_object();
    w.string_member("id", c.id);
    w.string_member("name", c.name);
    w.integer_member("sort_order", c.sort_order);
    w.end_object();
}

// Each element goes through the matching record overload inside one array.
template <class T>
void write(JsonTextWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v) write(w, x);
    w.end_array();
}

// All four lists are always written, even when empty.
void write(JsonTextWriter& w, const AppData& d) {
    w.begin_object();
    w.key("sessions");
    write(w, d.sessions);
    w.key("folders");
    write(w, d.folders);
    w.key("saved_commands");
    write(w, d.saved_commands);
    w.key("command_categories");
    write(w, d.command_categories);
    w.end_object();
}

// The writer's pretty flag picks between the indented and the compact layout; take() hands over
// the finished text.
template <class T>
std::string written(const T& value, bool pretty) {
    JsonTextWriter w(pretty);
    write(w, value);
    return w.take();
}

}  // namespace

std::string to_json_pretty(const AppData& d) { return written(d, true); }
std::string to_json_compact(const AppData& d) { return written(d, false); }
std::string to_json_pretty(const std::vector<Session>& v) { return written(v, true); }
std::string to_json_pretty(const std::vector<Folder>& v) { return written(v, true); }
std::string to_json_pretty(const std::vector<SavedCommand>& v) { return written(v, true); }
std::string to_json_compact(const Session& s) { return written(s, false); }

// These write into a writer owned by the caller, so the lists can sit inside a larger document.
void write_sessions(JsonTextWriter& w, const std::vector<Session>& v) { write(w, v); }
void write_folders(JsonTextWriter& w, const std::vector<Folder>& v) { write(w, v); }
void write_saved_commands(JsonTextWriter& w, const std::vector<SavedCommand>& v) { write(w, v); }

// Each goes through from_text, which needs the value to fill the whole text.
Result<AppData> app_data_from_text(std::string_view text) { return from_text<AppData>(text); }
Result<std::vector<Session>> sessions_from_text(std::string_view text) {
    return from_text<std::vector<Session>>(text);
}
Result<std::vector<Folder>> folders_from_text(std::string_view text) {
    return from_text<std::vector<Folder>>(text);
}
Result<std::vector<SavedCommand>> saved_commands_from_text(std::string_view text) {
    return from_text<std::vector<SavedCommand>>(text);
}

// Unlike the *_from_text functions these do not call finish(), so the caller's reader goes on
// after the list.
Result<void> read_sessions(JsonTextReader& r, std::vector<Session>& out) {
    return read_into(r, out);
}
Result<void> read_folders(JsonTextReader& r, std::vector<Folder>& out) { return read_into(r, out); }
Result<void> read_saved_commands(JsonTextReader& r, std::vector<SavedCommand>& out) {
    return read_into(r, out);
}

// Errors from these carry no position, since the value was parsed elsewhere.
Result<Session> session_from_value(const Json& v) { return from_value<Session>(v); }
Result<Folder> folder_from_value(const Json& v) { return from_value<Folder>(v); }
Result<SavedCommand> saved_command_from_value(const Json& v) { return from_value<SavedCommand>(v); }
Result<CommandCategory> category_from_value(const Json& v) {
    return from_value<CommandCategory>(v);
}

}  // namespace kd
