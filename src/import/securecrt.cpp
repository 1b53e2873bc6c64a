/*
 * Reads a SecureCRT XML export into import candidates. XmlPull is a small pull tokenizer that
 * hands out start tags, end tags, text runs, end of input or one error, and checks nesting and
 * well-formedness along the way. CrtReader pulls events from it: the first key named "Sessions"
 * opens the session tree, each nested key is pushed on a stack with its line, and string and dword
 * values inside it are gathered until the key closes. A closing key with a host (or a non-SSH2
 * protocol) becomes a candidate passed to ReaderOutput::add, or a non-SSH count. A parse error or
 * a depth past MAX_XML_DEPTH ends the reading, and the sessions after that point are estimated and
 * reported as unread.
 */
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "import/readers.hpp"
#include "import/text.hpp"

namespace kd {

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_name_end(char c) { return is_xml_space(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

// One attribute of a start tag, its value raw.
struct Attribute {
    std::string_view name;
    std::string_view value;
};

// Reads the attributes after the element name of a tag's inside; stops at ">" or "/>".
// Returns false when they are malformed.
template <class F>
bool scan_attributes(std::string_view s, std::size_t& i, F&& on_attribute) {
    // Each pass reads one name="value" pair and returns true with `i` on '>' or '/', or at the end
    // of `s` (callers check that). Example: after "key" in `key name="A">`, one call gives name
    // "name", value "A", and stops on '>'.
    for (;;) {
        while (i < s.size() && is_xml_space(s[i])) ++i;
        if (i >= s.size() || s[i] == '>' || s[i] == '/') return true;
        std::size_t start = i;
        while (i < s.size() && !is_name_end(s[i])) ++i;
        std::string_view name = s.substr(start, i - start);
        while (i < s.size() && is_xml_space(s[i])) ++i;
        // An attribute with no '=' (a bare name) is malformed.
        if (name.empty() || i >= s.size() || s[i] != '=') return false;
        ++i;
        while (i < s.size() && is_xml_space(s[i])) ++i;
        if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return false;
        char quote = s[i++];
        std::size_t end = s.find(quote, i);
        if (end == std::string_view::npos) return false;
        std::string_view value = s.substr(i, end - i);
        // A raw '<' inside a value is not well-formed XML, so the whole tag is refused. Values are
        // kept raw: references in them are not resolved.
        if (value.find('<') != std::string_view::npos) return false;
        on_attribute(Attribute{name, value});
        i = end + 1;
    }
}

// The character or entity reference at `s[i]` == '&': appends its text and advances.
// nullopt: malformed (a parse error); false: well-formed but not resolvable.
std::optional<bool> read_reference(std::string_view s, std::size_t& i, std::string& out) {
    std::size_t semi = s.find(';', i + 1);
    // "&;" (no name) and an '&' with no later ';' are malformed.
    if (semi == std::string_view::npos || semi == i + 1) return std::nullopt;
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    // A space, '&' or '<' before the ';' means the ';' belongs to later text, so this '&' never
    // closed.
    for (char c : ref)
        if (is_xml_space(c) || c == '&' || c == '<') return std::nullopt;
    // The reference is consumed before it is resolved, so an unresolvable one is still skipped
    // over.
    i = semi + 1;
    if (ref[0] == '#') {
        std::string_view digits = ref.substr(1);
        int base = 10;
        if (!digits.empty() && digits[0] == 'x') {
            base = 16;
            digits.remove_prefix(1);
        }
        // Only a lowercase 'x' marks hex. Example: "#x41" gives base 16, digits "41", cp 65, and
        // "A" is appended. At most 8 digits keeps `cp` within 32 bits.
        if (digits.empty() || digits.size() > 8) return false;
        char32_t cp = 0;
        for (char c : digits) {
            int d = (c >= '0' && c <= '9')               ? c - '0'
                    : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
            if (d < 0) return false;
            cp = cp * static_cast<char32_t>(base) + static_cast<char32_t>(d);
        }
        // NUL, code points past U+10FFFF and surrogates cannot be encoded, so they count as
        // unresolvable, not as a parse error.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        append_utf8(out, cp);
        return true;
    }
    if (ref == "amp")
        out.push_back('&');
    else if (ref == "lt")
        out.push_back('<');
    else if (ref == "gt")
        out.push_back('>');
    else if (ref == "quot")
        out.push_back('"');
    else if (ref == "apos")
        out.push_back('\'');
    else
        return false;  // declared entities are never expanded
    return true;
}

// A pull reader of the XML subset these exports use. It never loads anything: a DOCTYPE is
// skipped unread, entities other than the five predefined ones are left unresolved.
class XmlPull {
  public:
    enum class Kind { Start, End, Text, Eof, Error };
    struct Event {
        Kind kind = Kind::Eof;
        std::string_view name;    // Start, End
        std::string_view tag;     // Start: the tag's inside, from the name to before ">"
        std::size_t offset = 0;   // Start: where its "<" stands
        std::string text;         // Text (when wanted): references resolved; Error: the description
        bool unresolved = false;  // Text: a reference could not be resolved, so the run is dropped
    };

    // A byte-order mark before the document is not content.
    explicit XmlPull(std::string_view s) : s_(s), i_(s.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0) {}

    // `want_text`: resolve the next text run (else it is only skipped).
    Event next(bool want_text) {
        // Comments, CDATA sections, DOCTYPE, processing instructions and empty-element tags are
        // skipped, so the loop returns only at a reportable event. CDATA content is skipped, so it
        // never reaches the caller as text.
        for (;;) {
            if (i_ >= s_.size()) return end_of_input();
            if (s_[i_] != '<') {
                Event e = text_run(want_text);
                // An unwanted run is still scanned by text_run, so stray content outside the root
                // and malformed references are still errors.
                if (e.kind == Kind::Text && !want_text) continue;
                return e;
            }
            if (starts("<!--")) {
                if (!skip_past("-->", 4)) return error("Comment not terminated");
            } else if (starts("<![CDATA[")) {
                if (!skip_past("]]>", 9)) return error("CData section not finished");
            } else if (starts("<!DOCTYPE")) {
                // seen_root_ is also set by an empty root element, so a DOCTYPE after "<a/>" is
                // refused too.
                if (seen_root_) return error("Misplaced DOCTYPE declaration");
                if (!skip_doctype()) return error("DOCTYPE improperly terminated");
            } else if (starts("<?")) {
                if (!skip_past("?>", 2)) return error("Processing instruction not terminated");
            } else if (starts("</")) {
                return end_tag();
            } else {
                auto e = start_tag();
                if (e) return *e;
            }
        }
    }

  private:
    bool starts(std::string_view p) const { return s_.compare(i_, p.size(), p) == 0; }

    // `from` is the opener's length, so a closer overlapping the opener does not count. Example:
    // in "<!-->", the search for "-->" starts at the final '>' and fails.
    bool skip_past(std::string_view end, std::size_t from) {
        std::size_t at = s_.find(end, i_ + from);
        if (at == std::string_view::npos) return false;
        i_ = at + end.size();
        return true;
    }

    // Skips "<!DOCTYPE ... [ internal subset ] >", quoted texts and comments included, without
    // reading it.
    bool skip_doctype() {
        // `brackets` tracks the internal subset so a '>' inside "[ ... ]" does not end the
        // declaration. Quoted texts and comments are jumped over so their brackets and '>' are not
        // counted. `k` starts just past "<!DOCTYPE".
        int brackets = 0;
        for (std::size_t k = i_ + 9; k < s_.size(); ++k) {
            char c = s_[k];
            if (s_.compare(k, 4, "<!--") == 0) {
                k = s_.find("-->", k + 4);
                if (k == std::string_view::npos) return false;
                // `k` lands on the '>' of "-->", and the loop's ++k moves past it.
                k += 2;
            } else if (c == '"' || c == '\'') {
                k = s_.find(c, k + 1);
                if (k == std::string_view::npos) return false;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                --brackets;
            } else if (c == '>' && brackets <= 0) {
                i_ = k + 1;
                return true;
            }
        }
        return false;
    }

    // The error position is kept for position(), then the cursor jumps to the end so nothing more
    // is read. CrtReader stops at the first Error.
    Event error(std::string text) {
        Event e;
        e.kind = Kind::Error;
        e.text = std::move(text);
        stopped_at_ = i_;
        i_ = s_.size();
        return e;
    }

    Event end_of_input() {
        if (!open_.empty())
            return error("Premature end of data in tag " + std::string(open_.back()));
        if (!seen_root_) return error("Document is empty");
        return Event{};
    }

    // Outside any element only whitespace may appear; the message depends on whether the root was
    // seen yet.
    Event text_run(bool want_text) {
        std::size_t end = s_.find('<', i_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view run = s_.substr(i_, end - i_);
        if (open_.empty()) {
            for (char c : run)
                if (!is_xml_space(c))
                    return error(seen_root_ ? "Extra content at the end of the document"
                                            : "Start tag expected, '<' not found");
        }
        Event e;
        e.kind = Kind::Text;
        bool resolvable = true;
        // Example: "a&amp;b" appends "a", then "&" from read_reference, then "b", giving "a&b".
        // With "&nbsp;" the scan goes on, but the whole run is then cleared and flagged as
        // unresolved.
        for (std::size_t k = 0; k < run.size();) {
            std::size_t amp = run.find('&', k);
            if (amp == std::string_view::npos) amp = run.size();
            if (want_text) e.text.append(run.substr(k, amp - k));
            if (amp == run.size()) break;
            k = amp;
            auto r = read_reference(run, k, e.text);
            // A malformed reference ends the whole document, not only this run.
            if (!r) return error("EntityRef: expecting ';'");
            resolvable = resolvable && *r;
        }
        if (!resolvable) e.text.clear();
        e.unresolved = !resolvable;
        i_ = end;
        return e;
    }

    Event end_tag() {
        std::size_t k = i_ + 2;
        std::size_t start = k;
        while (k < s_.size() && !is_name_end(s_[k])) ++k;
        std::string_view name = s_.substr(start, k - start);
        while (k < s_.size() && is_xml_space(s_[k])) ++k;
        if (k >= s_.size() || s_[k] != '>') return error("expected '>'");
        // The name must be byte-equal to the innermost open element.
        if (open_.empty() || open_.back() != name)
            return error("Opening and ending tag mismatch: " +
                         std::string(open_.empty() ? "" : open_.back()) + " and " +
                         std::string(name));
        open_.pop_back();
        i_ = k + 1;
        Event e;
        e.kind = Kind::End;
        e.name = name;
        return e;
    }

    // nullopt for an empty-element tag, which is skipped.
    std::optional<Event> start_tag() {
        // A second root element is refused.
        if (seen_root_ && open_.empty()) return error("Extra content at the end of the document");
        std::size_t k = i_ + 1;
        std::size_t start = k;
        while (k < s_.size() && !is_name_end(s_[k])) ++k;
        std::string_view name = s_.substr(start, k - start);
        if (name.empty()) return error("StartTag: invalid element name");
        // Attributes are only checked for form here; the caller reads the name attribute from
        // e.tag.
        if (!scan_attributes(s_, k, [](const Attribute&) {}))
            return error("attributes construct error");
        if (k >= s_.size()) return error("Couldn't find end of Start Tag " + std::string(name));
        bool empty = s_[k] == '/';
        if (empty && (k + 1 >= s_.size() || s_[k + 1] != '>'))
            return error("Couldn't find end of Start Tag " + std::string(name));
        Event e;
        e.kind = Kind::Start;
        e.name = name;
        // `tag` runs from the element name up to, but not including, the '>' or "/>".
        e.tag = s_.substr(start, k - start);
        e.offset = i_;
        i_ = k + (empty ? 2 : 1);
        // An empty element yields no event, but as the root it still marks the root as seen, so
        // "<a/>" alone is not "Document is empty".
        if (empty) {
            if (open_.empty()) seen_root_ = true;
            return std::nullopt;
        }
        seen_root_ = true;
        open_.push_back(name);
        return e;
    }

    std::string_view s_;
    std::size_t i_;
    std::size_t stopped_at_ = 0;
    // The names of unclosed elements, as views into `s_`, which must therefore outlive the reader.
    std::vector<std::string_view> open_;
    bool seen_root_ = false;

  public:
    bool seen_root() const { return seen_root_; }
    // Where an error stopped the reading.
    std::size_t position() const { return stopped_at_; }
};

// A SecureCRT session as it keeps it on disk: an ".ini" of lines such as S:"Hostname"=web01.
bool looks_like_session_ini(std::string_view text) {
    bool found = false;
    // Only the first 64 KiB are looked at. A matching line needs one of S, D, B or Z, then ':' and
    // '"', and a '"=' later on, with more than 4 characters in all.
    for_each_line(text.substr(0, 64 * 1024), [&](std::string_view line) {
        std::string_view t = trim(line);
        if (t.size() > 4 && (t[0] == 'S' || t[0] == 'D' || t[0] == 'B' || t[0] == 'Z') &&
            t[1] == ':' && t[2] == '"' && t.find("\"=") != std::string_view::npos)
            found = true;
    });
    return found;
}

// Decimal first, then hexadecimal, each 0 to 65,535 with an optional "+".
std::optional<std::uint16_t> parse_dword_port(std::string_view t) {
    // Hex is tried only when the decimal reading fails. Example: "8AE" is not decimal, so 8·256 +
    // 10·16 + 14 = 2222.
    if (auto d = parse_port(t)) return d;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : t) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return std::nullopt;
        n = n * 16 + static_cast<std::uint32_t>(d);
        // Checking after each digit stops a long text before it can overflow.
        if (n > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(n);
}

class CrtReader {
  public:
    CrtReader(std::string_view text, const ReaderLimits& limits)
        : text_(text), xml_(text), out_(limits) {}

    // Text is resolved only while a value is being collected; otherwise it is skipped.
    ReaderOutput run() {
        for (;;) {
            auto e = xml_.next(collecting_.has_value());
            if (e.kind == XmlPull::Kind::Eof) break;
            if (e.kind == XmlPull::Kind::Error) {
                // The count is taken before the warning, so the warning can state it and
                // out_.unread grows by it.
                const std::size_t unread = count_unread();
                // With no root seen and ini-style lines present, the file gets a pointer to the
                // XML export instead of a parse error.
                if (!xml_.seen_root() && looks_like_session_ini(text_))
                    out_.warn(
                        "This is a SecureCRT session file (.ini), which holds a single session; "
                        "the import takes SecureCRT's XML export (Tools \u2192 Export "
                        "Settings\u2026, "
                        "XML format)");
                else
                    out_.warn("XML parse error: " + e.text + left_out_text(unread));
                break;
            }
            if (e.kind == XmlPull::Kind::Text) {
                // A value's text can come in several runs (split by a comment), so the runs are
                // joined.
                pending_ += e.text;
                pending_unresolved_ = pending_unresolved_ || e.unresolved;
            } else if (e.kind == XmlPull::Kind::Start) {
                // false means the depth bound was reached and the warning was already given.
                if (!start(e)) break;
            } else {
                end(e.name);
            }
        }
        if (non_ssh_ > 0) out_.warn(non_ssh_warning(non_ssh_, "non-SSH2 protocol"));
        // Without it a file whose values are all entities would give nothing, unexplained.
        if (unresolved_ > 0)
            out_.warn(
                std::to_string(unresolved_) +
                " values held entity references that are not expanded; their text was left out");
        return std::move(out_);
    }

  private:
    // The port is kept as text so that read_port can warn about one that is not a port.
    struct Values {
        std::optional<std::string> host, user, protocol, key_file;
        std::string port;
    };

    // Entities are never expanded and the file is at most MAX_IMPORT_FILE_SIZE, so the work is
    // bounded by the file's size: only the depth (the reader's stack) needs a bound of its own.
    bool start(const XmlPull::Event& e) {
        // Every start tag counts toward the depth, and end() undoes it.
        ++depth_;
        if (depth_ > MAX_XML_DEPTH) {
            out_.warn("XML file too complex (possible XML bomb)" +
                      left_out_text(count_unread(e.offset)));
            return false;
        }
        // Only the first key named "Sessions" opens the tree; a nested one is an ordinary key.
        // values_ is reset when a key opens and when one closes, so only values written after a
        // key's last child key are its own.
        if (e.name == "key") {
            std::string name = xml_name_attribute(e.tag);
            if (name == "Sessions" && !in_sessions_) {
                in_sessions_ = true;
                stack_.clear();
                lines_.clear();
            } else if (in_sessions_) {
                stack_.push_back(std::move(name));
                lines_.push_back(line_at(e.offset));
                values_ = {};
            }
        } else if ((e.name == "string" || e.name == "dword") && in_sessions_) {
            // A value's name comes from its name attribute; values outside Sessions are not
            // collected.
            collecting_ = xml_name_attribute(e.tag);
            pending_.clear();
            pending_unresolved_ = false;
        }
        return true;
    }

    void end(std::string_view name) {
        if (depth_ > 0) --depth_;
        // Each value element with an unresolved reference is counted once.
        if ((name == "dword" || name == "string") && collecting_ && pending_unresolved_)
            ++unresolved_;
        if (name == "dword" && collecting_) {
            // Of the dwords only "[SSH2] Port" is kept.
            if (*collecting_ == "[SSH2] Port") values_.port = std::string(trim(pending_));
            collecting_.reset();
        } else if (name == "string" && collecting_) {
            store_string(*collecting_, std::string(trim(pending_)));
            collecting_.reset();
        } else if (name == "key") {
            // With an empty stack, the key ending is Sessions itself (or one outside it), so the
            // tree is left.
            if (in_sessions_ && !stack_.empty()) {
                close_key();
            } else {
                in_sessions_ = false;
            }
        }
    }

    void store_string(const std::string& name, std::string value) {
        if (name == "Hostname") {
            values_.host = std::move(value);
        } else if (name == "Username") {
            values_.user = std::move(value);
        } else if (name == "Protocol Name") {
            values_.protocol = std::move(value);
        } else if ((name == "Identity Filename" || name == "Identity Filename V2") &&
                   !value.empty()) {
            values_.key_file = std::move(value);
        }
    }

    // A key with neither a host nor a non-SSH2 protocol (a folder) yields nothing; an absent or
    // empty protocol counts as SSH2. Example: Sessions/Prod/web01 with a Hostname gives candidate
    // "web01" with folder_path ["Prod"].
    void close_key() {
        bool has_host = values_.host && !values_.host->empty();
        bool ssh = !values_.protocol || values_.protocol->empty() || *values_.protocol == "SSH2";
        const std::string& name = stack_.back();
        // A session of another protocol is counted with or without a host (a local shell
        // has none), so that none is left out unsaid.
        if (name != "Default" && (has_host || !ssh)) {
            if (ssh) {
                auto c = make_candidate(ImportFormat::SecureCRT, name, *values_.host);
                EntryLines where{lines_.back()};
                c.port = read_port(values_.port, where, parse_dword_port);
                c.username = values_.user.value_or("");
                set_key_path(c, values_.key_file);
                // Once the output is full the candidate will not be kept, so its folders are not
                // copied.
                if (out_.keeps()) c.folder_path.assign(stack_.begin(), stack_.end() - 1);
                out_.add(std::move(c), where);
            } else {
                ++non_ssh_;
            }
        }
        stack_.pop_back();
        lines_.pop_back();
        values_ = {};
    }

    // The sessions the file holds from `from` on, where reading stopped: a session names its
    // host in a value of its own, and the session open at the stop counts when it has one.
    std::size_t count_unread(std::size_t from = std::string_view::npos) {
        if (from == std::string_view::npos) from = xml_.position();
        // The session open at the stop counts if its host was already read or is being collected.
        const bool open_has_host =
            values_.host || (collecting_ && *collecting_ == "Hostname" && !pending_.empty());
        std::size_t n = in_sessions_ && !stack_.empty() && open_has_host ? 1 : 0;
        // Every Hostname name attribute in the unread text, with either quote style, counts as one
        // more session.
        for (std::string_view marker : {"name=\"Hostname\"", "name='Hostname'"})
            for (std::size_t at = text_.find(marker, from); at != std::string_view::npos;
                 at = text_.find(marker, at + marker.size()))
                ++n;
        out_.unread += n;
        return n;
    }

    static std::string left_out_text(std::size_t n) {
        if (n == 0) return {};
        // Example: n = 2 gives "; 2 sessions after this point were not read".
        return "; " + std::to_string(n) + (n == 1 ? " session" : " sessions") +
               " after this point " + (n == 1 ? "was" : "were") + " not read";
    }

    // The line of `offset`, counted on from the last one asked (start tags come in order);
    // lines end as in the line-oriented files.
    std::size_t line_at(std::size_t offset) {
        for (; counted_ < offset && counted_ < text_.size(); ++counted_) {
            char c = text_[counted_];
            if (c == '\n' ||
                (c == '\r' && (counted_ + 1 == text_.size() || text_[counted_ + 1] != '\n')))
                ++line_;
        }
        return line_;
    }

    std::string_view text_;
    std::size_t counted_ = 0, line_ = 1;
    std::vector<std::size_t> lines_;  // beside stack_: the line of each key's start tag
    XmlPull xml_;
    bool in_sessions_ = false;
    std::vector<std::string> stack_;
    Values values_;
    std::optional<std::string> collecting_;
    std::string pending_;
    bool pending_unresolved_ = false;
    // depth_ is the current nesting, non_ssh_ counts skipped sessions, and unresolved_ counts
    // values with unresolved references.
    std::size_t depth_ = 0, non_ssh_ = 0, unresolved_ = 0;
    ReaderOutput out_;
};

}  // namespace

// Skips an optional '<' and the element name, then scans the attributes. The last "name" attribute
// wins, and its value is returned raw. With none, or when an attribute is malformed before it, the
// result is empty, so such a key is pushed with an empty name.
std::string xml_name_attribute(std::string_view start_tag) {
    std::size_t i = 0;
    if (i < start_tag.size() && start_tag[i] == '<') ++i;
    while (i < start_tag.size() && !is_name_end(start_tag[i])) ++i;
    std::string_view found;
    scan_attributes(start_tag, i, [&](const Attribute& a) {
        if (a.name == "name") found = a.value;
    });
    return std::string(found);
}

// Each call reads the whole text with a fresh reader.
ReaderOutput parse_securecrt_xml(std::string_view text, const ReaderLimits& limits) {
    return CrtReader(text, limits).run();
}

}  // namespace kd
