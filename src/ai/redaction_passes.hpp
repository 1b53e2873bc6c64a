// The passes of the redaction and the vocabulary they share. redact_terminal_context
// (redaction.cpp) runs them in this order:
//   1. armour blocks (redaction_armour.cpp): key material between or beside its armour lines,
//      and which lines are public key material;
//   2. lines and values (redaction_values.cpp, redaction_commands.cpp): values of names that
//      say secret, prompts, credential files, SQL, and what tools take on their command line;
//   3. shapes (redaction_shapes.cpp): provider tokens, URL user-info and random-looking runs.
// Every pass only finds spans; the spans of a line are replaced together, and none crosses a
// line end, so a redaction never joins lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/redaction_scan.hpp"

namespace kd::redaction {

// --- What names and values say (redaction_names.cpp) ---------------------------------------

enum class NameKind {
    None,
    Secret,  // its value is a secret whatever it looks like
    Key,     // its value is a secret when it has a secret's shape
};

// The parts of a name, lower-cased: split at '_', '-', blanks and camel-case humps.
std::vector<std::string> name_parts(std::string_view name);
NameKind name_kind(std::string_view name);
bool about_word(std::string_view part);
bool password_program(std::string_view word);

// A reference to a secret kept elsewhere ($VAR, ${VAR}, %VAR%, {{ var }}, <placeholder>) or a
// mask: never the secret itself.
bool reference_value(std::string_view v);
// A usage text's placeholder (--passphrase string, -P PASSWORD).
bool metavar(std::string_view v);
// Values that hold no secret whatever their name says: references, paths, settings, small
// numbers and sizes, versions.
bool placeholder_value(std::string_view v);
// A call or subscript (getpass.getpass(), os.environ["PW"]) or a member that names a secret
// itself (args.password): code, not a value.
bool code_value(std::string_view v);
// What code assigns with `name = ...`: also a variable that names a secret (fallback_getpass),
// a name in a tuple (user, password) and a name an operator follows (passwd or '', pw + 'x').
bool code_expression(std::string_view v);
// Whether a value found under `kind` is to be redacted.
bool secret_value(NameKind kind, std::string_view v);

// --- Pass 1: armour blocks (redaction_armour.cpp) ------------------------------------------

struct Armour {
    std::vector<Span> spans;         // key material, in text order, each within one line
    std::vector<bool> key_lines;     // lines that are key material through and through
    std::vector<bool> public_lines;  // public key material: the shape layer leaves it
};

Armour armour_blocks(std::string_view text, const std::vector<Line>& lines);

// --- Pass 2: lines and values (redaction_values.cpp, redaction_commands.cpp) ---------------

// What earlier lines say about the next ones.
struct LineContext {
    // The lines of a YAML block scalar or an XML element whose name says secret.
    bool in_block = false;
    std::size_t block_indent = 0;  // YAML: lines indented deeper belong to the block
    std::string block_close;       // XML: the closing tag that ends it
    int expect_secret = 0;         // lines in which an expect script's send types a password
    bool revealing = false;        // the lines are what a command that reveals a secret printed
    bool code_list = false;        // lines of codes after "scratch codes are:"
    int phrase_lines = 0;          // lines a recovery phrase may still take
    bool phrase_taken = false;     // a line of the phrase has been seen
    int announced = 0;             // lines left in which a new-value label holds a secret
    std::string prompt;            // the prompt of the last command line, without its blanks
    bool token_output = false;     // the lines are what a command that names a token printed
    bool login_module = false;     // the lines are a JAAS login module's options
    bool ntp_keys = false;         // the lines are what a command printed of an NTP key file
};

void value_spans(const LineScan& scan, LineContext& ctx, std::vector<Span>& found);
void command_spans(const LineScan& scan, std::vector<Span>& found);
// Whether the words from `i` on are a command an assignment before them is given to
// (PGPASSWORD=x psql -h db): an option, a shell operator, a path or a known tool.
bool command_follows(const LineScan& scan, std::size_t i);
bool known_tool(std::string_view word);

// --- Pass 3: shapes (redaction_shapes.cpp) ------------------------------------------------

// A line of a certificate's body, by the names and extensions encoded in it.
bool certificate_line(std::string_view run);
// Some run of the value is random data that is not public.
bool secret_shaped(std::string_view value);
// Whether the line's text ends in the head of a provider token that its line end cuts.
bool ends_in_cut_token(std::string_view content);
// A UUID (8-4-4-4-12 hex digits).
bool uuid(std::string_view word);
// Provider tokens by prefix and shape, wherever they stand.
void token_spans(std::string_view s, std::vector<Span>& found);
// The user-info of URLs that holds a password or token, and secret webhook paths.
void url_spans(std::string_view s, std::vector<Span>& found);
// Runs of base64-like text with the shape of random data, less the public kinds.
void shape_spans(const LineScan& scan, std::vector<Span>& found);

}  // namespace kd::redaction
