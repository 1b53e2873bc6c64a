// What the redaction knows, as rows: the words that make a name secret, the tools that take a
// password and where, the armour of key material, the shapes of tokens and of public random
// data. The passes (redaction_*.cpp) read these tables; a new form is a new row.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kd::redaction {

// --- Names --------------------------------------------------------------------------------
// A name is split into parts at '_', '-', blanks and camel-case humps (db_password,
// clientSecret, AccountKey).

// Longer words are data, not names.
inline constexpr std::size_t kMaxNameLength = 64;

// A part ending in one of these says its value is a secret.
inline constexpr std::string_view kSecretWords[] = {
    "password",
    "passwd",
    "passphrase",
    "pass",
    "pwd",
    "secret",
    "token",
    "apikey",
    "authorization",
    "psk",  // Wi-Fi pre-shared keys
    "pw",
    "authtok",
    "masterauth",  // bindpw, rootpw; sssd's ldap_default_authtok; Redis
    // Recovery phrases of wallets and password managers, written joined.
    "mnemonic",
    "seedphrase",
    "recoveryphrase",
    "backupphrase",
    "seedwords",
    "recoverywords",
    "backupseed",
    "walletseed",
    "generationseed",
};

// The words for password, secret and token in the languages servers speak, lower case; a word
// of several words is written joined (mot de passe: motdepasse).
inline constexpr std::string_view kForeignSecretWords[] = {
    // German
    "passwort",
    "kennwort",
    "geheimnis",
    "zugangscode",
    // French
    "motdepasse",
    "jeton",
    // Spanish
    "contraseña",
    "contrasena",
    "secreto",
    // Portuguese
    "senha",
    "segredo",
    // Italian
    "parola",
    "segreto",
    "parolachiave",
    // Dutch
    "wachtwoord",
    "geheim",
    // Swedish, Danish, Norwegian
    "lösenord",
    "losenord",
    "hemlighet",
    "adgangskode",
    "kodeord",
    "hemmelighed",
    "passord",
    "hemmelighet",
    // Finnish, Hungarian, Estonian
    "salasana",
    "salaisuus",
    "jelszó",
    "jelszo",
    "titok",
    "parool",
    // Polish, Czech, Slovak, Slovene, Croatian
    "hasło",
    "haslo",
    "sekret",
    "heslo",
    "tajemství",
    "geslo",
    "lozinka",
    // Turkish, Romanian
    "şifre",
    "sifre",
    "parolă",
    // Russian, Ukrainian, Bulgarian, Serbian
    "пароль",
    "секрет",
    "токен",
    "гасло",
    "парола",
    "лозинка",
    // Greek
    "κωδικός",
    "συνθηματικό",
    // Chinese, Japanese, Korean
    "密码",
    "密碼",
    "口令",
    "密钥",
    "令牌",
    "パスワード",
    "暗証番号",
    "トークン",
    "シークレット",
    "비밀번호",
    "암호",
    "토큰",
    // Vietnamese, Indonesian, Malay
    "mậtkhẩu",
    "katasandi",
    "katalaluan",
};

// Parts that end like a secret word or in "key" and say nothing of one.
inline constexpr std::string_view kNotSecretParts[] = {
    "bypass",   "compass", "monkey", "turkey", "hockey", "jockey", "whiskey", "donkey",
    "nopasswd",  // sudoers: a tag, not a password
};

// A key part that also says one of these holds a secret whatever its value looks like.
inline constexpr std::string_view kQualifiers[] = {"secret", "access", "api", "private", "auth"};

// The shell's own names that end like a secret word.
inline constexpr std::string_view kShellNames[] = {"PWD", "OLDPWD"};

// Words after the secret word that make a name about the secret, not the secret itself
// (token_count, password_file).
inline constexpr std::string_view kAboutWords[] = {
    "count",      "type",         "types",     "length",      "len",        "size",
    "limit",      "max",          "min",       "expiry",      "expires",    "exp",
    "ttl",        "lifetime",     "url",       "uri",         "endpoint",   "file",
    "path",       "dir",          "name",      "names",       "policy",     "hint",
    "prompt",     "reset",        "required",  "format",      "usage",      "budget",
    "used",       "remaining",    "enabled",   "header",      "stdin",      "env",
    "source",     "mode",         "method",    "changed",     "change",     "age",
    "timeout",    "rotation",     "field",     "label",       "command",    "encryption",
    "hash",       "hashing",      "algorithm", "algorithms",  "scheme",     "cipher",
    "store",      "storage",      "backend",   "helper",      "provider",   "strength",
    "complexity", "history",      "digest",    "rounds",      "iterations", "authentication",
    "inactive",   "warn",         "warning",   "fingerprint", "bits",       "expired",
    "refresh",    "manager",      "check",     "days",        "updated",    "aging",
    "management", "requirements", "rules",     "settings",    "options",    "quality",
    "fd",         "repeat",       "flags",     "flag",        "namespace",  "namespaces",
    "ref",        "arn",          "version",   "selector",
};

// Words after a key word that make it the name of a key, not the key (Key ID, KeyId); after a
// word that says secret they do not (nomad's Secret ID is the token).
inline constexpr std::string_view kKeyIdWords[] = {"id", "ids"};

// --- Values that hold no secret ------------------------------------------------------------

// Whole values that are settings, not secrets (password: none, token: false).
inline constexpr std::string_view
    kSettingWords[] =
        {
            "true",     "false",    "yes",  "no",        "on",       "off",
            "none",     "null",     "nil",  "undefined", "disabled", "enabled",
            "required", "optional", "read", "write",  // access levels (id-token: write)
            "all",                                    // sudoers: PASSWD: ALL
};

// Values that stand in for a secret in examples and templates (.env.example), lower case, with
// '-' and '_' taken out: changeme, change-me, your_token_here.
inline constexpr std::string_view kPlaceholderWords[] = {
    "changeme", "changeit", "replaceme", "placeholder", "example", "dummy",  "secret",
    "password", "todo",     "tbd",       "redacted",    "hidden",  "masked", "notset",
};
// Beginnings and endings of such values (your-api-key, my_secret, <token>-here, sk_test_...).
inline constexpr std::string_view kPlaceholderStarts[] = {"your", "insert", "enter", "put"};
inline constexpr std::string_view kPlaceholderEnds[] = {"here", "...", "\xE2\x80\xA6", "xxxx",
                                                        "XXXX"};

// Units of a size: "24 bytes" is how long a secret is, not the secret.
inline constexpr std::string_view kSizeUnits[] = {"byte", "bytes", "b",         "kb",  "kib",
                                                  "mb",   "mib",   "gb",        "gib", "bit",
                                                  "bits", "chars", "characters"};

// Schemes of an Authorization header; a value of several words that starts with none of them
// is prose (a commit message's "Authorization: header is forwarded now").
inline constexpr std::string_view kAuthSchemes[] = {
    "basic",  "bearer",  "token",   "digest",           "negotiate", "ntlm",
    "apikey", "api-key", "key",     "sso-key",          "ssws",      "oauth",
    "hoba",   "mutual",  "gsshmac", "aws4-hmac-sha256", "splunk",    "klaviyo-api-key",
    "dsn",
};

// Placeholders of usage texts and man pages (--passphrase string, -P password, -w passwd); a
// value naming a secret (yourpassword, TOKEN) is one too.
inline constexpr std::string_view kMetavars[] = {
    "string", "str",  "arg",  "args", "value",  "val", "text", "word", "phrase",
    "file",   "path", "name", "num",  "number", "pw",  "key",  "id",   "fd",
};

// Words of prose after an option that takes a secret ("Using --password via the CLI is
// insecure"): no password is one of these.
inline constexpr std::string_view kProseWords[] = {
    "a",      "an",    "the",   "is",   "are",   "was",   "were", "be",      "been",
    "via",    "on",    "in",    "of",   "to",    "for",   "from", "with",    "without",
    "and",    "or",    "not",   "as",   "at",    "by",    "can",  "could",   "must",
    "should", "will",  "would", "may",  "might", "if",    "when", "instead", "option",
    "flag",   "only",  "also",  "that", "this",  "which", "it",   "but",     "then",
    "its",    "their", "his",   "her",  "your",  "our",   "my",
};

// Words that say what a secret is: a sentence holding one gives its value, not a description.
inline constexpr std::string_view kCopulas[] = {"is", "are", "was", "were", "equals"};

// Words and signs of code that an operand is followed by (passwd or '', passwd + 'x').
inline constexpr std::string_view kOperatorWords[] = {"or", "and", "if", "else", "is", "in", "not"};
inline constexpr std::string_view kOperatorSigns[] = {"+", "-", "*", "/", "%", "==", "!="};
// Objects whose members code assigns (self.passwd = passwd).
inline constexpr std::string_view kObjectNames[] = {"self.", "this.", "cls."};

// A report on a secret, not its value: "Token expired", "password incorrect".
inline constexpr std::string_view kReportWords[] = {
    "invalid", "incorrect", "missing", "mismatch", "ok", "failure", "error", "unchanged",
};

// --- Prompts, reports and code -----------------------------------------------------------

// The keywords of .netrc lines, each followed by its value.
inline constexpr std::string_view kNetrcWords = "machine default login password account port";

// Programs that name themselves in their own messages ("passwd: password updated").
inline constexpr std::string_view kPasswordPrograms[] = {
    "passwd", "chpasswd", "gpasswd", "htpasswd", "smbpasswd", "kpasswd", "yppasswd",
};

// Last words of prompts that ask for a secret ("Enter password:", "New UNIX password:").
inline constexpr std::string_view kPromptEnds[] = {
    "password", "passwd", "passphrase", "phrase", "secret", "token", "key", "pin",
};

// First words that make a line code, not a prompt ("if not (user or passwd): return None").
inline constexpr std::string_view kCodeWords[] = {
    "if", "elif", "while", "return", "assert", "def", "lambda", "except", "else", "case",
};

// Labels ending in ':' whose following lines are a list of secrets.
inline constexpr std::string_view kSecretListLabels[] = {
    "scratch codes",
    "recovery codes",
    "backup codes",
};

// Labels a tool prints its new secret behind, when a line just before named a password
// (elasticsearch-reset-password: "New value: ...").
inline constexpr std::string_view kNewValueLabels[] = {"new value"};
inline constexpr int kAnnouncedLines = 8;  // how far such a label may follow the name

// What an expect script's pattern holds when it waits for a password prompt.
inline constexpr std::string_view kExpectPrompts[] = {"assword", "passphrase", "passcode", "pin:"};

// Labels ending in ':' whose following lines are the words of a recovery phrase or a recovery
// password, taken whole.
inline constexpr std::string_view kPhraseLabels[] = {
    "recovery phrase", "seed phrase",       "secret phrase", "backup phrase",
    "mnemonic",        "recovery password", "recovery key",  "recovery words",
    "seed words",      "backup seed",       "wallet seed",   "generation seed",
};
// A recovery phrase on the label's own line: this many words or more of a word list's shape
// (lower-case letters, three to eight of them) in a row.
inline constexpr int kMinPhraseWords = 12;
inline constexpr int kMaxPhraseLines = 24;  // one word a line at most

// Programs that print what they are given, a file or a variable: a line that starts with one
// is a command even without a prompt before it.
inline constexpr std::string_view kPrinters[] = {
    "cat", "head", "tail", "more", "less", "bat", "type", "Get-Content", "gc", "echo", "printenv",
};

// A command that names one of these, or a secret or a key, prints a secret: each line of one
// word it prints is one (cat /var/lib/rabbitmq/.erlang.cookie, openssl rand -hex 32).
inline constexpr std::string_view kRevealWords[] = {
    "cookie", "cookies", "credential", "credentials", "auth", "authenticator", "totp", "otp",
};
// Programs that search text: on a line that starts with one, a config's keyword is a pattern
// and what follows it a file (grep message-digest-key r1.cfg).
inline constexpr std::string_view kSearchers[] = {"grep", "egrep", "fgrep", "zgrep", "rg",
                                                  "ag",   "ack",   "sed",   "awk",   "find"};
inline constexpr std::string_view kGenerators[] = {
    "rand", "pwgen", "apg", "makepasswd", "xkcdpass", "diceware", "urandom",
};

// --- Tools that take a password on their command line ------------------------------------

enum class Form {
    Attached,  // -pVALUE (and --flag=VALUE, /p:VALUE)
    Separate,  // -p VALUE
    Both,
};

struct PasswordOption {
    std::string_view flag{};
    Form form = Form::Both;
    char split = 0;  // when set, only what follows it is the password (user:password)
};

// Where a tool takes a password among the words that are no options.
struct PasswordPosition {
    // Words that must come first, blank-separated, each with '|'-separated alternatives
    // (docker login, net use). The options count only once they are there.
    std::string_view subcommand{};
    // When set: the words right after one of these ('|'-separated; a trailing '*' matches a
    // beginning) are passwords, `count` of them (redis AUTH [user] password).
    std::string_view after{};
    // Else the index-th word after the subcommand (1 the first, -1 the last; 0 none).
    int index = 0;
    int count = 1;  // words from there on; 0 for all of them
    char flag = 0;  // only when this short option letter was given (htpasswd -b)
};

struct Tool {
    std::string_view programs{};  // blank-separated; a path before the name is allowed
    std::array<PasswordOption, 8> options{};
    PasswordPosition position{};
    std::string_view value_options{};     // options that take the next word, blank-separated
    std::string_view option_marks = "-";  // what an option starts with
};

// One row per tool (a program with several grammars has a row for each).
inline constexpr Tool kTools[] = {
    // A bare -p or --password makes the mysql clients ask, so only an attached value is one.
    {"mysql mysqldump mysqladmin mysqlimport mysqlcheck mysqlshow mysqlpump mariadb mariadb-dump "
     "mariadb-admin",
     {{{"-p", Form::Attached}, {"--password", Form::Attached}}}},
    {"sshpass", {{{"-p"}}}},
    {"etcdctl", {{{"--user", Form::Both, ':'}, {"--password"}}}},
    {"curl",
     {{{"-u", Form::Both, ':'}, {"--user", Form::Both, ':'}, {"--proxy-user", Form::Both, ':'}}}},
    {"redis-cli",
     {{{"-a", Form::Separate}, {"--pass"}}},
     {.after = "auth", .count = 2},
     "-h -p -n -u --user --tls-cert --tls-key --cacert -r -i -d"},
    {"ldapsearch ldapadd ldapmodify ldapdelete ldapwhoami ldapmodrdn ldapcompare ldapexop",
     {{{"-w"}}}},
    {"ldappasswd", {{{"-w"}, {"-s"}, {"-a"}}}},  // bind, new and old password
    {"smbclient", {{{"-U", Form::Both, '%'}, {"--user", Form::Both, '%'}}}},
    {"docker podman nerdctl", {{{"-p", Form::Separate}}}, {.subcommand = "login"}},
    {"az", {{{"-p", Form::Separate}}}, {.subcommand = "login"}},
    {"openssl",
     {{{"-passin", Form::Separate, ':'},
       {"-passout", Form::Separate, ':'},
       {"-pass", Form::Separate, ':'},
       {"-password", Form::Separate, ':'},
       {"-k", Form::Separate}}}},
    {"htpasswd", {}, {.index = -1, .flag = 'b'}, "-C -r"},  // htpasswd -b [file] user password
    {"rabbitmqctl", {}, {.subcommand = "add_user|change_password|authenticate_user", .index = 2}},
    {"ansible-vault",
     {},
     {.subcommand = "encrypt_string", .index = 1, .count = 0},
     "--vault-id --vault-password-file --vault-pass-file --name -n --output "
     "--encrypt-vault-id --stdin-name"},
    {"lftp", {{{"-u", Form::Separate, ','}}}},
    {"ssh-keygen", {{{"-N"}, {"-P"}}}},  // new and old passphrase
    {"ipmitool", {{{"-P"}}}},
    {"sqlcmd bcp osql", {{{"-P"}}}},
    {"xfreerdp xfreerdp3 wlfreerdp sdl-freerdp wfreerdp",
     {{{"/p:", Form::Attached}, {"/gp:", Form::Attached}}},
     {},
     {},
     "/+-"},
    {"rdesktop", {{{"-p", Form::Separate}}}},
    {"mosquitto_pub mosquitto_sub mosquitto_rr", {{{"-P"}, {"--pw"}}}},
    {"7z 7za 7zr 7zz", {{{"-p", Form::Attached}}}},  // a bare -p asks
    {"zip unzip zipcloak", {{{"-P"}}}},
    {"keytool",
     {{{"-storepass", Form::Separate},
       {"-keypass", Form::Separate},
       {"-srcstorepass", Form::Separate},
       {"-deststorepass", Form::Separate},
       {"-srckeypass", Form::Separate},
       {"-destkeypass", Form::Separate},
       {"-new", Form::Separate}}}},
    {"net", {}, {.subcommand = "use", .after = "\\\\*"}, {}, "/"},  // net use \\srv\share PASS
    {"net", {}, {.subcommand = "user", .index = 2}, {}, "/"},       // net user NAME PASS /add
    {"cmdkey", {{{"/pass:", Form::Attached}}}, {}, {}, "/"},
    {"/msg /query", {}, {.subcommand = "nickserv", .after = "identify", .count = 2}},
    {"/msg /query", {}, {.subcommand = "nickserv", .after = "register"}},
    {"/ns /nickserv", {}, {.after = "identify", .count = 2}},
    {"/ns /nickserv", {}, {.after = "register"}},
    // SNMP: communities and SNMPv3 pass phrases, on the command line and in snmpd.conf.
    {"snmpwalk snmpbulkwalk snmpget snmpgetnext snmpbulkget snmpset snmptable snmptrap "
     "snmpinform snmpdelta snmpstatus snmpdf snmpnetstat snmpusm snmpvacm snmptest "
     "net-snmp-create-v3-user",
     {{{"-c"}, {"-A"}, {"-X"}}}},
    {"rocommunity rwcommunity rocommunity6 rwcommunity6 trapcommunity", {}, {.index = 1}},
    {"com2sec com2sec6", {}, {.index = 3}, "-Cn"},
    {"trapsink trap2sink informsink", {}, {.index = 2}},
    {"createUser",
     {},
     {.after = "MD5|SHA|SHA-224|SHA-256|SHA-384|SHA-512|DES|AES|AES-128|AES-192|AES-256|AES128|"
               "AES192|AES256"},
     "-e"},
    // Database clients and device tools whose -p is a password (for most programs it is a
    // port): the value after it.
    {"mongo mongosh mongodump mongorestore mongoexport mongoimport mongostat mongotop mongofiles "
     "racadm influx cqlsh rabbitmqadmin ilorest hdbsql ncftp ncftpput ncftpget smbmap "
     "crackmapexec netexec nxc evil-winrm hydra",
     {{{"-p", Form::Separate}}}},
    {"tsql sqsh isql", {{{"-P"}}}},
    {"vsql", {{{"-w"}}}},
    {"nodetool", {{{"-pw", Form::Separate}}}},
    {"isql iusql", {}, {.index = 3}},  // isql DSN user password
    {"db2",
     {},
     {.subcommand = "connect|attach", .after = "using"}},  // db2 connect to X user U using PW
    {"ipmitool", {}, {.subcommand = "user set password", .index = 2}},  // ... password ID PW
    {"grafana-cli", {}, {.subcommand = "admin", .after = "reset-admin-password"}},
    {"neo4j-admin", {}, {.after = "set-initial-password|set-default-admin"}},
    {"mkstore", {}, {.subcommand = "-createCredential|-modifyCredential", .index = 3}, "-wrl"},
    {"ConvertTo-SecureString", {{{"-String", Form::Separate}}}, {.index = 1}},
    // Wi-Fi.
    {"wpa_passphrase", {}, {.index = 2}},
    {"nmcli", {}, {.after = "password|wifi-sec.psk|802-11-wireless-security.psk"}},
};

// --- Programs that read a secret from their input -----------------------------------------
// What is echoed or printed into one of these (echo pw | sudo -S, printf 'u:pw' | chpasswd,
// a here-string) is a secret, wherever the command stands: after a prompt, in a history
// listing, in a build log's RUN step, inside sh -c or an ssh command.

enum class Reads {
    Plain,      // the secret as it is
    UserColon,  // user:password lines: what follows the first ':'
};

struct StdinReader {
    // Blank-separated program names; "*" for any program.
    std::string_view programs{};
    // Words that must follow the program, blank-separated, each with '|'-separated
    // alternatives (docker secret create, gh auth login).
    std::string_view subcommand{};
    // When set, one of these words ('|'-separated) must be given: a trailing '*' matches a
    // beginning, a leading '*' an end, and "-X" also a cluster of short options holding X.
    std::string_view option{};
    Reads reads = Reads::Plain;
};

inline constexpr StdinReader kStdinReaders[] = {
    {"*",
     {},
     "--password-stdin|--passwd-on-stdin|--passphrase-stdin|--pass-stdin|--token-stdin|"
     "--stdin-password|--password-from-stdin|--with-token|*=/dev/stdin"},
    {"sudo", {}, "-S|--stdin"},
    {"passwd", {}, "--stdin"},
    {"htpasswd", {}, "-i"},
    {"smbpasswd", {}, "-s"},
    {"pdbedit", {}, "-t"},
    {"saslpasswd2", {}, "-p"},
    {"vncpasswd", {}, "-f"},
    {"gpg gpg2", {}, "--passphrase-fd"},
    {"chpasswd chgpasswd newusers", {}, {}, Reads::UserColon},
    {"kinit", {}, {}},
    {"cryptsetup", {}, {}},
    {"docker podman", "secret", {}},
    {"gh glab", "auth", "--with-token|--stdin"},
    {"vault bao", "login", "-|*=-"},
    {"pass gopass", "insert", {}},
    {"wg", "pubkey", {}},  // a WireGuard private key in, its public key out
    {"rclone", "obscure", {}},
    {"ansible-vault", {}, "*/dev/stdin"},
    {"kubectl", {}, "*/dev/stdin"},
};

// Programs that print their arguments into a pipe.
inline constexpr std::string_view kEchoPrograms[] = {"echo", "printf", "print", "Write-Output"};

// A single-dash option of any program whose name is one of these takes a user and a secret
// behind a ':' (java -jar jenkins-cli.jar -auth admin:TOKEN); one whose name says secret
// (-password, -passwd, -pass, -token, -secret) takes a secret.
inline constexpr std::string_view kDashUserSecretOptions[] = {"auth"};

// Oracle's tools take user/password[@connect] as a word of their own (sqlplus scott/pw@db,
// rman target sys/pw@prod, expdp userid=hr/pw).
inline constexpr std::string_view kSlashLoginTools[] = {
    "sqlplus", "expdp", "impdp", "exp", "imp", "rman", "sqlldr", "dgmgrl",
};

// Types a network device writes before a password or its hash (password 7 0822455D0A16,
// secret 5 $1$...): 0 plain text, 5/8/9 hashes, 6 and 7 reversible.
inline constexpr std::string_view kTypedPasswordTypes[] = {"0", "4", "5", "6", "7", "8", "9"};

// Config lines that give a secret after a keyword among other words (FRR's "neighbor X
// password PW", "snmp-server community PW RO", "crypto isakmp key PW address A"): the words
// besides those that say secret, and what may follow the value.
inline constexpr std::string_view kConfigSecretWords[] = {"community", "key-string", "plaintext"};
// Words after which a config gives user:password (HAProxy's "stats auth admin:PW", Terraform's
// auth = "admin:PW").
inline constexpr std::string_view kUserPasswordWords[] = {"auth", "basic_auth", "basicauth",
                                                          "userpass", "user_pass"};
inline constexpr std::string_view kConfigTrailers[] = {"address", "ro",        "rw",   "port",
                                                       "hidden",  "encrypted", "view", "level"};

// Router key lines whose value may stand behind a key id and an algorithm ("ip ospf
// message-digest-key 1 md5 PW", "ntp authentication-key 1 md5 PW 7", "key-string 7 PW"). A key
// chain's name (key-chain NAME) is no secret.
inline constexpr std::string_view kKeyLineWords[] = {"message-digest-key", "authentication-key",
                                                     "key-string"};
inline constexpr std::string_view kKeyAlgorithms[] = {
    "md5",          "sha",       "sha1",        "sha-1",      "sha256",       "sha-256",
    "sha384",       "sha512",    "hmac-md5",    "hmac-sha-1", "hmac-sha-256", "hmac-sha-384",
    "hmac-sha-512", "hmac-sha1", "hmac-sha256", "cmac-aes",   "aes-128-cmac", "aes-cmac-prf-128",
    "text",
};

// JAAS login modules (Kafka's PlainLoginModule): after "...LoginModule <flag>" up to the ';'
// that ends its options, each user_<name>= option is that user's password.
inline constexpr std::string_view kLoginModuleMark = "LoginModule";
inline constexpr std::string_view kLoginModuleFlags[] = {"required", "requisite", "sufficient",
                                                         "optional"};
inline constexpr std::string_view kLoginModuleUserOptions[] = {"user_"};

// Symmetric key files of NTP servers (chrony.keys, ntp.keys): "ID TYPE KEY", the key in hex or
// text behind a type, or behind HEX:/ASCII: wherever such a line stands. Lower case.
inline constexpr std::string_view kNtpKeyTypes[] = {
    "m",      "md5",    "sha",        "sha1",         "sha224",   "sha256",
    "sha384", "sha512", "sha3-224",   "sha3-256",     "sha3-384", "sha3-512",
    "rmd128", "rmd160", "rmd256",     "rmd320",       "tiger",    "whirlpool",
    "aes128", "aes256", "aes128cmac", "aes-128-cmac", "cmac",
};
inline constexpr std::string_view kNtpKeyEncodings[] = {"hex:", "ascii:"};
// Names in a command that say the lines it prints are such a key file.
inline constexpr std::string_view kNtpKeyFiles[] = {"chrony.keys", "ntp.keys", "ntp/keys"};

// Calls whose argument at `index` (from 1) is a password: mongo's db.auth("user", "pw").
struct PasswordCall {
    std::string_view name;
    int index;
};
inline constexpr PasswordCall kPasswordCalls[] = {
    {"db.auth(", 2},
    {"changeUserPassword(", 2},
    {"ConvertTo-SecureString(", 1},
};

// Schemes a password stands behind in password files and directories ({PLAIN}pw,
// {SSHA}hash): what follows, up to a ':' or a blank, is the password or its hash.
inline constexpr std::string_view kPasswordSchemes[] = {
    "PLAIN",   "CLEARTEXT",   "CLEAR",         "PLAIN-MD5",    "LDAP-MD5",     "MD5",
    "SMD5",    "SHA",         "SSHA",          "SHA256",       "SSHA256",      "SHA512",
    "SSHA512", "CRYPT",       "MD5-CRYPT",     "SHA256-CRYPT", "SHA512-CRYPT", "BLF-CRYPT",
    "ARGON2I", "ARGON2ID",    "PBKDF2",        "CRAM-MD5",     "DIGEST-MD5",   "NTLM",
    "LANMAN",  "SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN-TRUNC",  "RPA",
};

// A base32 secret on a line of its own (a TOTP seed, the first line of
// ~/.google_authenticator): at least this long, with at least this many digits.
inline constexpr std::size_t kMinBase32Seed = 16;
inline constexpr std::size_t kMinBase32Digits = 3;

// --- SQL ------------------------------------------------------------------------------------

// Verbs of the statements that set a password.
inline constexpr std::string_view kSqlVerbs[] = {"create", "alter", "grant", "set"};

// IDENTIFIED [WITH plugin] BY 'pw' (MySQL, Oracle); a keyword the value may start with.
inline constexpr std::string_view kSqlIdentified = "identified";
inline constexpr std::string_view kSqlBy[] = {"by", "as"};
inline constexpr std::string_view kSqlValueKeywords[] = {"password", "values"};
inline constexpr std::string_view kSqlNoValue = "random";  // IDENTIFIED BY RANDOM PASSWORD
// [ENCRYPTED] PASSWORD 'pw', PASSWORD('pw') (PostgreSQL, MySQL): a literal after the word.
inline constexpr std::string_view kSqlPasswordWord = "password";

// --- URLs -----------------------------------------------------------------------------------

// Query parameters that carry a signature (presigned URLs, SAS tokens): their value to the end
// of the parameter, percent escapes and all.
inline constexpr std::string_view kSecretQueryParameters[] = {
    "x-amz-signature",
    "x-goog-signature",
    "sig",
    "signature",
};

// --- Armour ---------------------------------------------------------------------------------

struct ArmourStyle {
    std::string_view begin;  // "-----BEGIN "
    std::string_view end;    // "-----END "
    std::string_view close;  // what ends the label
};

inline constexpr ArmourStyle kArmourStyles[] = {
    {"-----BEGIN ", "-----END ", "-----"},  // PEM, PGP, OpenVPN
    {"---- BEGIN ", "---- END ", " ----"},  // RFC 4716 (SSH2)
};

inline constexpr std::size_t kMaxArmourLabel = 80;

// Labels by their end, first match wins: key material is secret unless it is a public key;
// any other label (certificates, signatures, parameters) is public.
struct ArmourLabel {
    std::string_view ending;
    bool secret;
};

inline constexpr ArmourLabel kArmourLabels[] = {
    {"PUBLIC KEY", false},
    {"PRIVATE KEY BLOCK", true},
    {"OpenVPN Static key V1", true},
    {"KEY", true},
};

// Key bodies whose BEGIN line is not in the text: a run of lines of a key's width.
struct KeyBody {
    bool hex;                           // else base64
    std::array<std::size_t, 2> widths;  // line widths of the format
    int min_lines;                      // lines of that width a run must hold
};

inline constexpr KeyBody kKeyBodies[] = {
    {false, {64, 70}, 2},  // PEM (64) and OpenSSH (70) bodies
    {true, {32, 32}, 2},   // OpenVPN static keys
};

// Envelopes that announce how many lines of key material follow (PuTTY key files).
struct LineCountHeader {
    std::string_view label;
    bool secret;
};

inline constexpr LineCountHeader kLineCountHeaders[] = {
    {"Private-Lines:", true},
    {"Public-Lines:", false},
};

// --- Token shapes ---------------------------------------------------------------------------

enum class Body {
    Alnum,         // letters and digits
    TokenChars,    // letters, digits, '_' and '-'
    AlnumDash,     // letters, digits and '-'
    LowerDigit,    // lower-case letters and digits
    UpperDigit,    // upper-case letters and digits
    HexLower,      // lower-case hex
    TokenOrEqual,  // token characters and '='
    Macaroon,      // base64 with its padding and the ',' between caveats
};

struct TokenShape {
    std::string_view prefix;
    Body body;
    std::size_t min_body;
    bool mixed = false;  // the body holds upper-case letters, lower-case letters and digits
};

// Published prefixes, each with the shape that must follow it, so a host named sk-web-01 or
// a word like key-value stays.
inline constexpr TokenShape kTokenShapes[] = {
    {"ghp_", Body::Alnum, 30},          {"gho_", Body::Alnum, 30},
    {"ghu_", Body::Alnum, 30},          {"ghs_", Body::Alnum, 30},
    {"ghr_", Body::Alnum, 30},          {"github_pat_", Body::TokenChars, 22},
    {"glpat-", Body::TokenChars, 20},   {"xoxb-", Body::AlnumDash, 10},
    {"xoxa-", Body::AlnumDash, 10},     {"xoxp-", Body::AlnumDash, 10},
    {"xoxr-", Body::AlnumDash, 10},     {"xoxs-", Body::AlnumDash, 10},
    {"xapp-", Body::AlnumDash, 10},     {"sk_live_", Body::Alnum, 16},
    {"rk_live_", Body::Alnum, 16},      {"sk-", Body::TokenChars, 32, true},
    {"AIza", Body::TokenChars, 30},     {"hf_", Body::Alnum, 30},
    {"npm_", Body::Alnum, 30},          {"dckr_pat_", Body::TokenChars, 20},
    {"hvs.", Body::TokenChars, 20},     {"hvb.", Body::TokenChars, 20},
    {"key-", Body::LowerDigit, 32},     {"AGE-SECRET-KEY-1", Body::UpperDigit, 50},
    {"ATATT", Body::TokenOrEqual, 100}, {"dapi", Body::HexLower, 32},
    {"SK", Body::HexLower, 32},         {"glsa_", Body::TokenChars, 32},
    {"shpat_", Body::Alnum, 32},        {"shpss_", Body::Alnum, 32},
    {"dop_v1_", Body::HexLower, 64},    {"doo_v1_", Body::HexLower, 64},
    {"pypi-", Body::TokenChars, 50},    {"lin_api_", Body::Alnum, 32},
    {"fm1r_", Body::Macaroon, 20},      {"fm1a_", Body::Macaroon, 20},
    {"fm2_", Body::Macaroon, 20},       {"fo1_", Body::Macaroon, 20},
};

// A token cut by a line end (fold -w 40) keeps this much of its body on the line: its head is
// redacted, and so is the rest on the next line.
inline constexpr std::size_t kMinCutBody = 8;

// Words of a command whose output prints a token or an API key as a UUID (snyk config get api,
// pveum user token add).
inline constexpr std::string_view kTokenCommandWords[] = {"api",    "token",  "tokens",
                                                          "apikey", "secret", "secrets"};
// Labels of a line in such output that give the token: "value", or a word that says secret.
inline constexpr std::string_view kTokenValueLabels[] = {"value"};

// Password hashes in the crypt format ($id$[params$]salt$hash): a secret whole, since they let
// a password be guessed offline.
inline constexpr std::string_view kCryptPrefixes[] = {
    "$1$",
    "$2a$",
    "$2b$",
    "$2x$",
    "$2y$",
    "$5$",
    "$6$",
    "$7$",
    "$8$",
    "$9$",
    "$y$",
    "$gy$",
    "$apr1$",
    "$md5$",
    "$sha1$",
    "$argon2i$",
    "$argon2d$",
    "$argon2id$",
    "$scrypt$",
    "$pbkdf2$",
    "$pbkdf2-sha256$",
    "$pbkdf2-sha512$",
};
inline constexpr std::size_t kMinCryptBody = 16;  // characters behind the prefix
// Reversible secrets in a crypt-like form without a salt of their own (Juniper's $9$).
inline constexpr std::string_view kUnsaltedCryptPrefixes[] = {"$9$"};

// AWS key IDs: one of these and sixteen capitals or digits.
// (AIDA, AROA, AGPA... begin the unique ids of users, roles and groups: public.)
inline constexpr std::string_view kAwsKeyPrefixes[] = {"AKIA", "ASIA"};
inline constexpr std::string_view kAwsIdPrefixes[] = {"AIDA", "AROA", "AGPA", "ANPA",
                                                      "ANVA", "AIPA", "APKA"};
inline constexpr std::size_t kAwsIdLength = 21;

// --- Random data that is public -----------------------------------------------------------

// Runs behind these are digests (sha256:..., h1:...).
inline constexpr std::string_view kDigestPrefixes[] = {
    "sha256:", "sha1:", "sha384:", "sha512:", "md5:", "h1:"};
// Runs that start with these are subresource-integrity digests.
inline constexpr std::string_view kIntegrityPrefixes[] = {"sha1-", "sha256-", "sha384-", "sha512-"};
// Runs behind these are hashed known_hosts names: the salt behind "|1|", the hash behind
// the salt's padding.
inline constexpr std::string_view kHashedHostMarks[] = {"|1|", "=|"};
// Key types an SSH public key blob begins with (after its length).
inline constexpr std::string_view kSshKeyTypes[] = {"ssh-", "ecdsa-", "sk-", "rsa-"};
// Folders whose entries are named by a hash (/nix/store/<hash>-openssl-3.0.15).
inline constexpr std::string_view kHashedStores[] = {"/nix/store/", "/gnu/store/"};
// Labels, squeezed to lower-case letters and digits, whose values are public keys
// (wg show's "public key:" and "peer:", WireGuard's PublicKey =).
inline constexpr std::string_view kPublicLabels[] = {"publickey", "peer", "pubkey",
                                                     "serverpublickey", "peerpublickey"};
// Words inside an option's name that say its value is a digest or a public key.
inline constexpr std::string_view kPublicOptionWords[] = {"pub", "sha1",        "sha256", "sha512",
                                                          "md5", "fingerprint", "digest"};
// base64 of the DER of an X.509 name's attribute type (06 03 55 04) and of an extension's
// (06 03 55 1d), at each of the three offsets base64 can put them.
inline constexpr std::string_view kX509Marks[] = {"BgNVBA", "YDVQQ", "GA1UE", "BgNVHQ",
                                                  "BgNVHR", "YDVR0", "GA1Ud"};
// Paths behind these hosts are secrets (webhooks and bot tokens).
inline constexpr std::string_view kSecretUrlPaths[] = {
    "hooks.slack.com/services/",
    "discord.com/api/webhooks/",
    "discordapp.com/api/webhooks/",
    "api.telegram.org/bot",
};
// Labels of base64-encoded PEM blocks that are public.
inline constexpr std::string_view kPublicPemLabels[] = {"CERTIFICATE", "PUBLIC KEY",
                                                        "CERTIFICATE REQUEST"};

}  // namespace kd::redaction
