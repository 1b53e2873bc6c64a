// Secrets taken out of terminal text before it goes to the AI endpoint.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "ai/ai_client.hpp"
#include "ai/ai_manager.hpp"
#include "ai/redaction.hpp"
#include "core/base64.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "support/http_server.hpp"

namespace {

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

TEST(AiRedaction, Table) {
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
    const Case cases[] = {
        {"empty", "", ""},
        {"plain text, CRLF, no final line end", "ls -la\r\ntotal 0\r\n$ ",
         "ls -la\r\ntotal 0\r\n$ "},
        {"key block in the middle",
         "before\nkey: -----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE "
         "KEY-----\nafter\n",
         "before\nkey: [REDACTED]\n[REDACTED]\n[REDACTED]\nafter\n"},
        {"key block with CRLF",
         "-----BEGIN RSA PRIVATE KEY-----\r\nMIIE\r\n-----END RSA PRIVATE KEY-----\r\nnext",
         "[REDACTED]\r\n[REDACTED]\r\n[REDACTED]\r\nnext"},
        {"END label need not match", "-----BEGIN EC PRIVATE KEY-----\nx\n-----END KEY-----",
         "[REDACTED]\n[REDACTED]\n[REDACTED]"},
        {"missing END line redacts the rest", "a\n-----BEGIN PRIVATE KEY-----\nMIIE\nmore\n",
         "a\n[REDACTED]\n[REDACTED]\n[REDACTED]\n"},
        {"PGP private key block",
         "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n-----END PGP PRIVATE KEY "
         "BLOCK-----\nok\n",
         "[REDACTED]\n\n[REDACTED]\n[REDACTED]\nok\n"},
        {"certificate stays", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
         "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
        {"keyword value with blanks and trailing words", "export PASSWORD  =  hunter2 and more\n",
         "export PASSWORD  =  [REDACTED] and more\n"},
        {"keyword inside a word, mixed case", "db_password: s3cr3t\r\nApi-Key=abc",
         "db_password: [REDACTED]\r\nApi-Key=[REDACTED]"},
        {"not a separator", "passwords are tokenized; token:   \n",
         "passwords are tokenized; token:   \n"},
        {"every keyword value on a line", "user=a password=b token=c secret=d",
         "user=a password=[REDACTED] token=[REDACTED] secret=[REDACTED]"},
        {"rest of a keyword line still checked",
         "export password=x ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8",
         "export password=[REDACTED] [REDACTED]"},
        {"quoted values", R"({"password": "two words", "token":'t'})",
         R"({"password": "[REDACTED]", "token":'[REDACTED]'})"},
        {"unclosed quote runs to the line end", "secret = \"abc def\nnext",
         "secret = \"[REDACTED]\nnext"},
        {"authorization takes scheme and credentials", "Authorization: Bearer abc.def\r\n",
         "Authorization: [REDACTED]\r\n"},
        {"no-break space is a blank", "$ token\xC2\xA0:\xC2\xA0v w",
         "$ token\xC2\xA0:\xC2\xA0[REDACTED] w"},
        {"token words keep their blanks", "a  AKIAIOSFODNN7EXAMPLE\t" + jwt + " b",
         "a  [REDACTED]\t[REDACTED] b"},
    };
    for (const auto& c : cases) EXPECT_EQ(kd::redact_terminal_context(c.in), c.out) << c.name;
}

// Secrets inside longer names, on clients' command lines and in URLs; ordinary text beside
// them (options without a value, other commands, host:port, file names) stays.
TEST(AiRedaction, NamesCommandLinesAndUrls) {
    const Case cases[] = {
        {"key id inside a word", "export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\n",
         "export AWS_ACCESS_KEY_ID=[REDACTED]\n"},
        {"key id needs its own run of capitals", "AKIAIOSFODNN7EXAMPLE1 id:AKIAIOSFODNN7EXAMPLE",
         "AKIAIOSFODNN7EXAMPLE1 id:[REDACTED]"},
        {"keyword inside a longer name", "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG",
         "AWS_SECRET_ACCESS_KEY=[REDACTED]"},
        {"longer name with blanks around =", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG\r\n",
         "aws_secret_access_key = [REDACTED]\r\n"},
        {"camel-case name and JSON key", R"(cfg clientSecretValue: x1 {"db-password-2": "p w"})",
         R"(cfg clientSecretValue: [REDACTED] {"db-password-2": "[REDACTED]"})"},
        {"plain words after a keyword stay", "secretary: Jane, max_tokens: 5, password.txt:12: x",
         "secretary: Jane, max_tokens: 5, password.txt:12: x"},
        {"mysql attached password", "$ mysql -u root -pS3cr3tPass! mydb",
         "$ mysql -u root -p[REDACTED] mydb"},
        {"mysql long option", "mysql --password=S3cr3t -h db", "mysql --password=[REDACTED] -h db"},
        {"quoted password of a client by path", "/usr/bin/mysqldump -p'two words' db > d.sql",
         "/usr/bin/mysqldump -p'[REDACTED]' db > d.sql"},
        {"bare -p asks for the password; other commands keep -p",
         "ls -p /tmp; mysql -p mydb && ls -pa", "ls -p /tmp; mysql -p mydb && ls -pa"},
        {"sshpass separate and attached", "sshpass -p 'value' ssh u@h; sshpass -pv2 scp a b",
         "sshpass -p '[REDACTED]' ssh u@h; sshpass -p[REDACTED] scp a b"},
        {"sshpass without a value", "sshpass -p", "sshpass -p"},
        {"curl user:password", "curl -s -u admin:hunter2 https://x/ && curl -u admin https://y",
         "curl -s -u admin:[REDACTED] https://x/ && curl -u admin https://y"},
        {"redis, ldap, smb",
         "redis-cli -a pw1 ping | ldapsearch -D cn=a -w pw2; smbclient -U bob%pw3",
         "redis-cli -a [REDACTED] ping | ldapsearch -D cn=a -w [REDACTED]; smbclient -U "
         "bob%[REDACTED]"},
        {"URL password", "psql postgres://admin:dbPassw0rd@host/db",
         "psql postgres://[REDACTED]@host/db"},
        {"URL inside an assignment, empty user",
         "DB=postgres://admin:p@ss@host:5432/db?x=1 redis://:pw@h",
         "DB=postgres://[REDACTED]@host:5432/db?x=1 redis://[REDACTED]@h"},
        {"URLs without a password stay",
         "ssh://user@host:22 http://[::1]:8080/a@b:c https://u:@h scp f user@host:/tmp",
         "ssh://user@host:22 http://[::1]:8080/a@b:c https://u:@h scp f user@host:/tmp"},
        {"a stray Latin-1 byte inside a value does not end it",
         "$ password=ab\xA0"
         "cd\x85"
         "ef x",
         "$ password=[REDACTED] x"},
    };
    for (const auto& c : cases) EXPECT_EQ(kd::redact_terminal_context(c.in), c.out) << c.name;
}

TEST(AiRedaction, TokenShapes) {
    const std::pair<const char*, bool> cases[] = {
        {"AKIAIOSFODNN7EXAMPLE", true},
        {"AKIAIOSFODNN7EXAMPL", false},    // 19 bytes
        {"AKIAIOSFODNN7EXAMPLE1", false},  // 21 bytes
        {"AKIAIOSFODNN7EXAMPLe", false},   // lower-case letter
        {"ASIAY34FZKBOKMUTVV7A", true},
        {"ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8", true},
        {"ghp_A1b2", false},  // a prefix without a token's body
        {"ghp_", false},
        {"ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8-c", false},
        {"ghs_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8", true},
        {"sk-proj-Ab_12-cdEfGhIjKlMnOpQrStUvWx0123", true},
        {"sk-web-01", false},
        {"sk-production-database-primary-replica", false},  // a host name: one case, no digits
        {"sk-", false},
        {"xoxb-123456789012-AbCdEf", true},
        {"xoxs-a", false},
        {"xoxq-123456789012-AbCdEf", false},
        {"key-value", false},
        {"eyJa.b.c", true},
        {"eyJa.b_-.c-", true},
        {"eyJa.b.c.d", false},
        {"eyJa..c", false},
        {"eyJa.b", false},
        {"eyJa.b.c=", false},
        {"hello", false},
    };
    for (auto [word, redacted] : cases) {
        EXPECT_EQ(kd::redact_token_word(word), redacted ? "[REDACTED]" : word) << word;
    }
}

}  // namespace

namespace {

// Lines a user's terminal really shows. `gone` is every secret of the line (all must be gone);
// `kept` is text beside them that must stay. A line without `gone` must come back unchanged.
struct ShellLine {
    std::string line;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
};

const std::string kJwt =
    "eyJhbGciOiJSUzI1NiIsImtpZCI6IjEifQ.eyJzdWIiOiJzeXN0ZW06c2EifQ.c2lnbmF0dXJlLXBhcnQ";
const std::string kKeyLine64 = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";
const std::string kKeyLine64b = "MZ0c2VydmljZS1hY2NvdW50QGV4YW1wbGUuaWFtLmdzZXJ2aWNlYWNjb3VudC5jb";
// A certificate's body has the same width and alphabet; it is public and stays.
const std::string kCertLine64 = "MIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBaMQswCQYDVQQGEwJJ";
const std::string kCertLine64b = "RTESMBAGA1UEChMJQmFsdGltb3JlMRMwEQYDVQQLEwpDeWJlclRydXN0MSIwIAYD";

const std::vector<ShellLine>& shell_lines() {
    static const std::vector<ShellLine> lines = {
        // Assignments whose name says secret: shell, .env, YAML, JSON.
        {"export MYSQL_PWD=Zx9pLq2w", {"Zx9pLq2w"}, {"export MYSQL_PWD="}},
        {"$ SSHPASS='n0t s0 secret' sshpass -e ssh deploy@web1",
         {"n0t", "s0 secret"},
         {"sshpass -e ssh deploy@web1"}},
        {"DB_PASS=Sup3rS3cret", {"Sup3rS3cret"}, {"DB_PASS="}},
        {"SECRET_KEY=django-insecure-8f#2k!x", {"django-insecure"}, {}},
        {"export VAULT_TOKEN=s.Xy12Ab34Cd56Ef78 && vault status",
         {"s.Xy12Ab34Cd56Ef78"},
         {"&& vault status"}},
        {"export PGPASSWORD=pgPw1 && psql -h db", {"pgPw1"}, {"&& psql -h db"}},
        {"APP_SECRET=two words here", {"two", "words here"}, {"APP_SECRET="}},
        {"  password: correct horse battery staple",
         {"correct", "horse battery staple"},
         {"  password: "}},
        {"    db_password: \"with blanks inside\"  # prod", {"with blanks inside"}, {"# prod"}},
        {"- clientSecret: Zq8vN2mK", {"Zq8vN2mK"}, {"- clientSecret: "}},
        {R"({"username": "admin", "password": "Pa55 w0rd!", "host": "db1"})",
         {"Pa55 w0rd!"},
         {R"("username": "admin")", R"("host": "db1")"}},
        {R"(  "pass": "hunter22", "pwd": "letmein9",)", {"hunter22", "letmein9"}, {}},
        {R"({"api_key":"k-123456","auth_token":"t-98765"})", {"k-123456", "t-98765"}, {}},
        {"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", {"wJalrXUtnFEMI"}, {}},
        {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKE2", {"wJalrXUtnFEMI"}, {}},
        {"spring.datasource.password=SpringPw1", {"SpringPw1"}, {}},
        // Client options with a blank or '=' before the value.
        {"$ mysql -u root -pS3cr3tPass! shop", {"S3cr3tPass!"}, {" shop"}},
        {"mysql --password=S3cr3tB -h db", {"S3cr3tB"}, {"-h db"}},
        {"docker login -u ci -p Dck3rPass registry.example.com",
         {"Dck3rPass"},
         {"registry.example.com"}},
        {"docker login --username ci --password Dck3rPass2 ghcr.io", {"Dck3rPass2"}, {"ghcr.io"}},
        {"az login -u ops@example.com -p 'Az ure#Pass'", {"Az ure#Pass"}, {"ops@example.com"}},
        {"redis-cli -h cache -a R3disPass ping", {"R3disPass"}, {"ping"}},
        {"ldapsearch -x -D cn=admin,dc=ex -w LdapPw1 -b dc=ex", {"LdapPw1"}, {"-b dc=ex"}},
        {"wget --http-user bob --http-password WgetPw2 https://files.example.com/a.tgz",
         {"WgetPw2"},
         {"https://files.example.com/a.tgz"}},
        {"wget --http-password=WgetPw3 https://files.example.com/b.tgz",
         {"WgetPw3"},
         {"https://files.example.com/b.tgz"}},
        {"kubectl get pods --token=kube-abcdef123 -n prod", {"kube-abcdef123"}, {"-n prod"}},
        {"oc login --token sha256~AbCdEf012345 --server=https://api.example.com:6443",
         {"sha256~AbCdEf012345"},
         {"--server=https://api.example.com:6443"}},
        {"curl -u admin:Curl#Pw9 https://api.example.com/v1",
         {"Curl#Pw9"},
         {"https://api.example.com/v1"}},
        {"openssl pkcs12 -export -in c.pem -passout pass:Pkcs12Pw -out c.p12",
         {"Pkcs12Pw"},
         {"-out c.p12"}},
        {"openssl rsa -in k.pem -passin pass:RsaPw99 -noout", {"RsaPw99"}, {"-noout"}},
        {R"(psql "host=db.internal user=billing password=Tr0ub4dor3 dbname=billing")",
         {"Tr0ub4dor3"},
         {"dbname=billing\""}},
        {R"(psql "host=db user=billing dbname=b password=Tr0ub4dor4")",
         {"Tr0ub4dor4"},
         {"password=[REDACTED]\""}},
        {"htpasswd -b /etc/nginx/.htpasswd admin HtPw123", {"HtPw123"}, {"admin"}},
        {"htpasswd -nbB admin HtPw456", {"HtPw456"}, {"admin"}},
        {"aws configure set aws_secret_access_key AwsSetPw/xyz --profile prod",
         {"AwsSetPw"},
         {"--profile prod"}},
        // Prompts that echo what was typed.
        {"AWS Secret Access Key [None]: wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLE3",
         {"wJalrXUtnFEMI"},
         {"AWS Secret Access Key [None]: "}},
        {"Password: hunter2hunter", {"hunter2hunter"}, {"Password: "}},
        // URLs: the whole user-info.
        {"git clone https://ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8@github.com/acme/app.git",
         {"ghp_A1b2"},
         {"@github.com/acme/app.git"}},
        {"git remote add origin https://oauth2:glpat-Ab12Cd34Ef56Gh78Ij90@gitlab.com/a/b.git",
         {"glpat-", "oauth2"},
         {"@gitlab.com/a/b.git"}},
        {R"(mongosh "mongodb+srv://app:M0ng0Pw@cluster0.abcd.mongodb.net/db")",
         {"M0ng0Pw"},
         {"mongodb+srv://[REDACTED]@cluster0"}},
        {"psql postgres://billing:Tr0ub4dor3xyz@db.internal:5432/app",
         {"Tr0ub4dor3xyz"},
         {"@db.internal:5432/app"}},
        {"curl -X POST https://hooks.slack.com/services/T0001/B0002/XyZ123abcDEF -d @m.json",
         {"T0001/B0002/XyZ123abcDEF"},
         {"https://hooks.slack.com/services/", "-d @m.json"}},
        // HTTP headers.
        {R"(curl -H "Authorization: Bearer abc123def456" https://api.example.com/v1/users)",
         {"abc123def456", "Bearer"},
         {"https://api.example.com/v1/users"}},
        {"curl -H 'Authorization: Basic YWRtaW46cGFzcw==' https://x.example.com/",
         {"YWRtaW46cGFzcw=="},
         {"https://x.example.com/"}},
        {"> Authorization: Token 9f8e7d6c5b4a", {"9f8e7d6c5b4a"}, {"> Authorization: "}},
        {R"(curl -H "X-API-Key: 12345abcdef" https://api.example.com/)",
         {"12345abcdef"},
         {"https://api.example.com/"}},
        {"> X-Auth-Token: gAAAAABkZXhhbXBsZQ", {"gAAAAABkZXhhbXBsZQ"}, {}},
        {R"(curl -H "Cookie: session=abc123; csrf=xyz789" https://site.example.com/)",
         {"abc123", "xyz789"},
         {"https://site.example.com/"}},
        {"< Set-Cookie: sid=s%3Aabc.def; Path=/; HttpOnly", {"s%3Aabc.def"}, {}},
        // Provider tokens by prefix and shape, wherever they stand.
        {"GH=gho_16C7e42F292c6912E7710c838347Ae178B4a ok", {"gho_"}, {"GH=", " ok"}},
        {"ghs_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8 ghu_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r9",
         {"ghs_", "ghu_"},
         {}},
        {"token github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ",
         {"github_pat_"},
         {}},
        {"slack xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", {"xoxb-"}, {"slack "}},
        {"SLACK_APP=xapp-1-A0123456789-1234567890123-abcdef0123", {"xapp-"}, {}},
        {"OPENAI=sk-proj-AbCdEf0123456789GhIjKlMnOpQrStUvWxYz012345", {"sk-proj-"}, {}},
        {"key sk-T3BlbkFJ0123456789abcdefABCDEF0123456789abcd", {"sk-T3Blbk"}, {}},
        {"stripe sk_live_4eC39HqLyjWDarjtT1zdp7dc rk_live_51H8abcDEFghiJKLmno",
         {"sk_live_", "rk_live_"},
         {}},
        {"id=AKIAIOSFODNN7EXAMPLE temp=ASIAY34FZKBOKMUTVV7A", {"AKIAIOSFODNN7", "ASIAY34"}, {}},
        {"maps AIzaSyD-abcdefghijklmnopqrstuvwxyz01234", {"AIzaSy"}, {}},
        {"HF=hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567", {"hf_"}, {}},
        {"//registry.npmjs.org/:_authToken=npm_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789",
         {"npm_"},
         {"//registry.npmjs.org/:_authToken="}},
        {"echo dckr_pat_AbCdEfGhIjKlMnOpQrStUvWxYz0 | docker login -u ci --password-stdin",
         {"dckr_pat_"},
         {"| docker login -u ci --password-stdin"}},
        {"vault hvs.CAESIAbCdEfGhIjKlMnOpQrStUvWxYz0123 hvb.AAAAAQAbCdEfGhIjKlMnOpQr",
         {"hvs.", "hvb."},
         {}},
        {"SENDGRID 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",
         {"SG.ngeV"},
         {}},
        {"MAILGUN_KEY=key-3ax6xnjp29jd6fds4gc373sgvjxteol0", {"key-3ax6"}, {}},
        {"kubectl --kubeconfig k.yaml get ns # " + kJwt, {kJwt.substr(0, 20)}, {"get ns"}},
        // A service account's key, its JSON key material on one line with "\n" escapes.
        {R"(  "private_key_id": "4f1a2b3c4d5e6f708192a3b4c5d6e7f809a1b2c3",)", {"4f1a2b3c"}, {}},
        {R"(  "private_key": "-----BEGIN PRIVATE KEY-----\n)" + kKeyLine64 +
             R"(\n-----END PRIVATE KEY-----\n",)",
         {kKeyLine64.substr(0, 20), "-----BEGIN PRIVATE"},
         {}},
        // Key material whose BEGIN line scrolled away.
        {kKeyLine64 + "\n" + kKeyLine64b + "\nAbC=\n-----END RSA PRIVATE KEY-----\n$ ls",
         {kKeyLine64.substr(0, 20), kKeyLine64b.substr(0, 20), "AbC=", "END RSA"},
         {"\n$ ls"}},
        {"$ tail -n 3 id_ed25519\n" + kKeyLine64 + "\n" + kKeyLine64b + "\n$ ",
         {kKeyLine64.substr(0, 20), kKeyLine64b.substr(0, 20)},
         {"$ tail -n 3 id_ed25519\n"}},

        // Lines that only talk about secrets stay as they are.
        {"ls -la /etc/passwd", {}, {}},
        {"-rw-r--r-- 1 root root 2.1K Dec 15 09:12 /etc/passwd", {}, {}},
        {"[sudo] password for deploy:", {}, {}},
        {"Password for user postgres: ", {}, {}},
        {"The password policy requires 12 characters.", {}, {}},
        {"a1b2c3d Fix password reset flow", {}, {}},
        {"max_tokens: 4096", {}, {}},
        {"token_count: 17", {}, {}},
        {"  token_type: bearer", {}, {}},
        {"password_file: /run/secrets/db", {}, {}},
        {"secretary: Jane Doe", {}, {}},
        {"deploy@sk-web-01:~$ ssh sk-db-02 uptime", {}, {}},
        {"Filesystem      Size  Used Avail Use% Mounted on", {}, {}},
        {"/dev/sda1        40G   12G   26G  32% /", {}, {}},
        {R"($ grep -rn "password=" src/)", {}, {}},
        {"$ grep -rn password= src/ | head", {}, {}},
        {"PWD=/home/deploy", {}, {}},
        {"OLDPWD=/tmp", {}, {}},
        {"git clone https://github.com/acme/app.git ssh://deploy@web1:22/srv", {}, {}},
        {"docker run -p 8080:80 nginx && mysql -u root -p shop", {}, {}},
        {"docker login -u ci --password-stdin ghcr.io", {}, {}},
        {"echo $GITHUB_TOKEN | gh auth login --with-token", {}, {}},
        {"a key-value store; export HISTCONTROL=ignorespace", {}, {}},
        {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  empty.txt", {}, {}},
        {"-----BEGIN CERTIFICATE-----\n" + kCertLine64 + "\n" + kCertLine64b +
             "\n-----END CERTIFICATE-----",
         {},
         {}},
    };
    return lines;
}

void expect_redacted(const std::vector<ShellLine>& lines) {
    for (const auto& c : lines) {
        std::string out = kd::redact_terminal_context(c.line);
        if (c.gone.empty()) {
            EXPECT_EQ(out, c.line);
            continue;
        }
        EXPECT_NE(out.find("[REDACTED]"), std::string::npos) << c.line;
        // A redaction never joins lines.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'),
                  std::count(c.line.begin(), c.line.end(), '\n'))
            << out;
        for (const auto& g : c.gone)
            EXPECT_EQ(out.find(g), std::string::npos) << g << " in " << out;
        for (const auto& k : c.kept)
            EXPECT_NE(out.find(k), std::string::npos) << k << " in " << out;
    }
}

TEST(AiRedaction, ShellLines) { expect_redacted(shell_lines()); }

// Secrets in forms no rule of the tables above names, each with its kind; and ordinary lines
// beside them that must arrive unchanged.
// Keys and tokens here are random, made for this table.
const std::string kAccountKey =
    "WAR01b9YMG1hIjP7ObWb8Ur9coel5StXDs7ND1pY/pjePrMK/HFFDk4/dnnMF/4SlNZOMg3lMAQ8st90dIYWWg==";
const std::string kAccountKey2 =
    "m3NJqoNGjCgrtlcrSQ4gqr79V+IZG0g+/lvFU21UFIW3iVhKoX2OgWHXcLvl5mnXAOuRXYdf4CJ2HfS0I1Wz3g==";
const std::string kClientKeyData =
    "LS0tLS1CRUdJTiBFQyBQUklWQVRFIEtFWS0tLS0tClVrN2tiVE5Cbm9rSmZTOWxhaldiT1FNQjV1RWNJNlpXZFJwQVlyel"
    "VGcmQ5Z2lmYk1LNWpLbVV4MkhMa3lEbUQKLS0tLS1FTkQgRUMgUFJJVkFURSBLRVktLS0tLQo=";
const std::string kCaData =
    "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUJkekNDQVIyZ0F3SUJBZ0lCQURBS0JnZ3Foa2pPUFFRREFqQWpNU0"
    "V3SHdZRFZRUUREQmhyTTNNdGMyVnlkbVZ5TFdOaFFERTNNREF3TURBd01EQXcK";
const std::string kSigning = "uvIYMT5eo5PX0nvXb/6WG2qs+ykcCvX0F9f+hhxXrnc=";
const std::string kSessionHex = "ea9a6da39d9147a066cb4c4f93dd3b9d45be5a67";
const std::string kPuttyPub =
    "AAAAC3NzaC1lZDI1NTE5AAAAIxnQQ1+aoOvzAxYMmKnw2gkXOJp0h7u77InVvNpWviqJ";
const std::string kPuttyPriv = "AAAAIMAqqmrZG4iPWvSBLWVvRUNVb4pjDiNKrhmzyN4V2+aI";
const std::string kPuttyMac = "4cf8ec17d30ea7ff8118bfb897495e3c6cb6293379736a11fedac635831d07d3";
const std::string kAgeSecret =
    "AGE-SECRET-KEY-1HNMXUX6LHK9RYFRAKR0AGC6W59E9PPU0WSWH262NCV579Q0T6RLW8AZULZ";
const std::string kAgePub = "age1ehc2awksaq2k5xrvv3ase4ms9pmy99p4850gzm8v8kf3pljtf9cu4tt8s7";
const std::string kPemB64 =
    "LS0tLS1CRUdJTiBPUEVOU1NIIFBSSVZBVEUgS0VZLS0tLS0KYjNCbGJuTnphQzFyWlhrdGRqRUFBQUFBQkc1dmJtVUFBQU"
    "FFYm05dVpR";
const std::string kTwilioSk = "SKc1ec0ea95155adfeef3bb76045e9e484";
const std::string kTwilioSecret = "0a055d5474bec4a65d7f4219704fd2c9";
const std::string kAtlassian =
    "ATATT3xFfGF0De5wtqS3N9SiSuHF0x2ZVcrTwZzbAWjXmLvURwmlCjOuGfPsj5_HACCxQJxlsBk1N7lvuUOxuwp-v6_"
    "gkcIb8_1Z5oRj_j3_OhbT4TR3Bp1mjiZbNkY6r8Cj3XTo9sptN95jEf5rtVcKHd05z9UhTcq_"
    "rgdC0m9lujKxrpaRYOO8Xkqye9Th=4F31BFB9";
const std::string kDatabricks = "dapi4c37fb750ba1def316f3e04bfc4a2ad0";
const std::string kHeaderToken = "qhfh2QJ2aKtcaubTa3M6fY0FkeRZc1FUriswAqUq";
const std::string kSessionUrl = "ONSrVfOF5fFKiNOCqLUgYaz-oDL9aBJVyP7L5ZYLGIw";
const std::string kSha256fp = "sI/NwbBP6UURgWoZYPmkEZL2gPNKwlJ85b5J64Cb8sM";
const std::string kEdPub = "AAAAC3NzaC1lZDI1NTE5AAAAI0SqobtEkaeGTBQxT/CZJvLEd73G89HcMppq7Td6Lkha";
const std::string kKhSalt = "zagFC3Z9QOotJu21NmJuWDShdvA=";
const std::string kKhHash = "6QNexT5Ex953b9eIfc+YyuRRQPI=";
const std::string kEcdsaPub =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBB0WfU5yt8ggz9DsHMchzHOqaoNhAHRKlvGyMUtQjkY"
    "L89C/m1ww9VKYEcPkM+Q++VQk6Nqg9thbQvlaQDCDv8LX=";
const std::string kDigest = "c1edc9f0bcbcc0625eb343a99f06075f50b708d4cf552fb0366fa512f5572ce6";
const std::string kSri =
    "t4UM2UAFk59Na/5GjbdlWUIGsZEaZreb9SuGgmFyyrsXyMST0aeJ1gBAjbTlBtDomFyYqPzgxv+DrfTpFwnr7Q==";
const std::string kUuid = "63984cdc-2475-4f97-a3d7-f4adb969345c";

const std::vector<ShellLine>& unnamed_lines() {
    static const std::vector<ShellLine> lines = {
        // Names that say key: secret when their value has a secret's shape.
        {"AZURE_STORAGE=DefaultEndpointsProtocol=https;AccountName=logsprod;AccountKey=" +
             kAccountKey + ";EndpointSuffix=core.windows.net",
         {kAccountKey.substr(0, 20)},
         {"AccountName=logsprod;AccountKey=", ";EndpointSuffix=core.windows.net"}},
        {"az storage container list --account-name logsprod --account-key '" + kAccountKey2 +
             "' -o table",
         {kAccountKey2.substr(0, 20)},
         {"--account-key '", "' -o table"}},
        {"    client-key-data: " + kClientKeyData,
         {kClientKeyData.substr(0, 30)},
         {"client-key-data: "}},
        {"SIGNING_KEY=base64:" + kSigning, {kSigning.substr(0, 20)}, {"SIGNING_KEY="}},
        {"export SESSION_KEY=" + kSessionHex + " && ./bin/serve",
         {kSessionHex},
         {"&& ./bin/serve"}},
        // Blanks, call arguments, connection strings and colon files as separators.
        {"machine backup.lan login restic password Rst1c-Pw-Qx",
         {"Rst1c-Pw-Qx"},
         {"login restic password "}},
        {"  password Nrc#Pw-2", {"Nrc#Pw-2"}, {"  password "}},
        {"define( 'DB_PASSWORD', 'wpDb#2026' );", {"wpDb#2026"}, {"define( 'DB_PASSWORD', '"}},
        {R"(setenv("REGISTRY_TOKEN", "rgt-81Lq", 1);)", {"rgt-81Lq"}, {"\", 1);"}},
        {R"(os.environ["SMTP_PASSWORD"] = "Smtp#Relay7")", {"Smtp#Relay7"}, {}},
        {"pg-replica.lan:6432:analytics:bi_reader:Bi#Read2026",
         {"Bi#Read2026"},
         {"pg-replica.lan:6432:analytics:bi_reader:"}},
        {"Data Source=sql03;Initial Catalog=hr;User Id=hr_app;Password=HrApp!2026;Pooling=true",
         {"HrApp!2026"},
         {";Pooling=true"}},
        {"jdbc:sqlserver://mssql1:1433;databaseName=erp;user=erp_etl;PWD=Erp#Pw-13;encrypt=true",
         {"Erp#Pw-13"},
         {";encrypt=true"}},
        {"CONFIG SET requirepass Rq#Pw-14", {"Rq#Pw-14"}, {"CONFIG SET requirepass "}},
        // Prompts with text after the secret word.
        {"[sudo] password for backup: Bk#Sudo-1", {"Bk#Sudo-1"}, {"[sudo] password for backup: "}},
        {"Enter PEM pass phrase: pem phrase 2026", {"pem phrase 2026"}, {}},
        {"Password for 'https://ci@git.example.org': Gt#Pw-55", {"Gt#Pw-55"}, {}},
        // Passwords fed to programs that read them.
        {"echo 'Rt#Pw-01' | sudo -S -u postgres psql -c 'select 1'",
         {"Rt#Pw-01"},
         {"| sudo -S -u postgres psql -c 'select 1'"}},
        {"echo 'svc-ci:Ci#Pw-02' | sudo chpasswd", {"Ci#Pw-02"}, {"svc-ci:", "| sudo chpasswd"}},
        {"echo Px-03-pass | passwd --stdin builder", {"Px-03-pass"}, {"| passwd --stdin builder"}},
        {"chpasswd <<< 'builder:Bd#Pw-04'", {"Bd#Pw-04"}, {"builder:"}},
        {"printf 'Ht#Pw-05' | htpasswd -i -c /etc/apache2/.htpasswd ops",
         {"Ht#Pw-05"},
         {"htpasswd -i"}},
        // Positional passwords.
        {"rabbitmqctl add_user grafana Gf#Mq-06", {"Gf#Mq-06"}, {"add_user grafana "}},
        {"rabbitmqctl change_password grafana Gf#Mq-07", {"Gf#Mq-07"}, {}},
        {"ansible-vault encrypt_string 'Av#Pw-08' --name smtp_password",
         {"Av#Pw-08"},
         {"--name smtp_password"}},
        {"lftp -u uploader,Lf#Pw-09 ftp://ftp.example.net -e 'mirror -R dist'",
         {"Lf#Pw-09"},
         {"-u uploader,", "ftp://ftp.example.net"}},
        {"ssh-keygen -p -P 'old phrase' -N 'new phrase 10' -f id_ed25519",
         {"old phrase", "new phrase 10"},
         {"-f id_ed25519"}},
        {"192.168.7.20:6379> AUTH Rd#Pw-11", {"Rd#Pw-11"}, {"192.168.7.20:6379> AUTH "}},
        {"redis-cli -h cache-2 AUTH Rd#Pw-12", {"Rd#Pw-12"}, {"-h cache-2"}},
        {"PGPASSWORD=Pg#Pw-15 psql -h db.lan -U report -c 'select now()'",
         {"Pg#Pw-15"},
         {"PGPASSWORD=", " psql -h db.lan -U report -c 'select now()'"}},
        // Key material in other envelopes.
        {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: deploy@ci\nPublic-Lines: "
         "1\n" +
             kPuttyPub + "\nPrivate-Lines: 1\n" + kPuttyPriv + "\nPrivate-MAC: " + kPuttyMac,
         {kPuttyPriv.substr(0, 20)},
         {"Private-Lines: 1\n[REDACTED]\nPrivate-MAC: "}},
        {"# created: 2026-12-01T09:00:00Z\n# public key: " + kAgePub + "\n" + kAgeSecret,
         {kAgeSecret.substr(0, 24)},
         {"# public key: " + kAgePub + "\n"}},
        {"echo " + kPemB64 + " | base64 -d > id_deploy",
         {kPemB64.substr(0, 20)},
         {"| base64 -d > id_deploy"}},
        // Tokens with no prefix in the tables, and unnamed ones caught by their shape.
        {"twilio_client = Client(\"" + kTwilioSk + "\", \"" + kTwilioSecret + "\")",
         {kTwilioSk, kTwilioSecret},
         {"twilio_client = Client(\""}},
        {"curl -u me@acme.io:" + kAtlassian + " https://acme.atlassian.net/rest/api/3/myself",
         {kAtlassian.substr(0, 20), kAtlassian.substr(kAtlassian.size() - 8)},
         {"https://acme.atlassian.net/rest/api/3/myself"}},
        {"dbx = WorkspaceClient(host=\"https://adb-55.azuredatabricks.net\", token=\"" +
             kDatabricks + "\")",
         {kDatabricks},
         {"https://adb-55.azuredatabricks.net"}},
        {"curl -H 'X-Custom-Auth: " + kHeaderToken + "' https://api.internal/v2/jobs",
         {kHeaderToken},
         {"https://api.internal/v2/jobs"}},
        {"{\"user\": \"ops\", \"session\": \"" + kSessionUrl + "\"}",
         {kSessionUrl},
         {"\"user\": \"ops\""}},

        // Ordinary lines: the programs' own messages, settings that are enumerations, numbers,
        // booleans, paths and references, and public random data.
        {"passwd: password expiry information changed.", {}, {}},
        {"passwd: all authentication tokens updated successfully.", {}, {}},
        {"#password_encryption = scram-sha-256\t\t# scram-sha-256 or md5", {}, {}},
        {"password_hash_algorithm: argon2id", {}, {}},
        {"LoadCredential=db-password:/run/credstore/db-password", {}, {}},
        {"DB_PASSWORD=${DB_PASSWORD:?missing} docker compose up -d", {}, {}},
        {"  password: \"{{ vault_db_password }}\"", {}, {}},
        {"require_token = true", {}, {}},
        {"token_ttl: 3600", {}, {}},
        {"key_buffer_size = 32M", {}, {}},
        {"HostKey /etc/ssh/ssh_host_ed25519_key", {}, {}},
        {"  host_key_type: ssh-ed25519", {}, {}},
        {"  sort_key: updated_at", {}, {}},
        {"Password expires\t\t\t\t\t: never", {}, {}},
        {"Last password change\t\t\t\t\t: Dec 01, 2026", {}, {}},
        {"PASS: tests/unit/redaction (3 ms)", {}, {}},
        {"# PASS: 48", {}, {}},
        {"echo $NEW_PW | sudo -S true", {}, {}},
        {"echo done | sudo tee -a /var/log/deploy.log", {}, {}},
        {"passwd builder", {}, {}},
        {"ssh-keygen -N '' -t ed25519 -f /tmp/ci_key", {}, {}},
        {"auth    required    pam_unix.so nullok", {}, {}},
        {"rabbitmqctl list_users", {}, {}},
        {"e3f1c2a Rotate the signing key monthly", {}, {}},
        {"Digest: sha256:" + kDigest, {}, {}},
        {"256 SHA256:" + kSha256fp + " ops@bastion (ED25519)", {}, {}},
        {"ssh-ed25519 " + kEdPub + " ops@bastion", {}, {}},
        {"|1|" + kKhSalt + "|" + kKhHash + " ecdsa-sha2-nistp256 " + kEcdsaPub, {}, {}},
        {"    certificate-authority-data: " + kCaData, {}, {}},
        {"      \"integrity\": \"sha512-" + kSri + "\",", {}, {}},
        {"Volume pvc-" + kUuid + " bound to data-postgres-0", {}, {}},
        {"prod          billing-api-7c9d8f6b5d-qx2lz                   1/1     Running   0         "
         " 3d",
         {},
         {}},
        {"registry.example.com/billing-api   v2.4.1    " + kDigest.substr(0, 12) +
             "   5 days ago   312MB",
         {},
         {}},
        {"-rwsr-xr-x 1 root root 68248 Mar 23  2023 /usr/bin/passwd", {}, {}},
        {"/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.13.7", {}, {}},
        {"\tat "
         "AbstractAutowireCapableBeanFactory.doCreateBean(AbstractAutowireCapableBeanFactory.java:"
         "620)",
         {},
         {}},
        {"CMakeFiles/keldarion_tests.dir/unit/ai_redaction_test.cpp.o", {}, {}},
        {"Dec 16 09:12:01 web-01 sshd[811]: Failed password for root from 10.0.0.7 port 50122 ssh2",
         {},
         {}},
        {"sudo:   deploy : TTY=pts/0 ; PWD=/home/deploy ; USER=root ; COMMAND=/usr/bin/passwd ops",
         {},
         {}},
        {"Token expired", {}, {}},
        {"set the default password policy", {}, {}},
    };
    return lines;
}

TEST(AiRedaction, SecretsNoRuleNames) { expect_redacted(unnamed_lines()); }

// Passwords people type into databases, devices and networks, by kind; and public text of
// the same kinds (keys in every armour, code and prose, ordinary shapes) that stays whole.
// Every secret here is made for this table.
const std::string kOvpnLine1 = "e5c1a3f0b2d4c6e8a0b2c4d6e8f0a1b3";
const std::string kOvpnLine2 = "c5d7e9f1a3b5c7d9e1f3a5b7c9d1e3f5";
const std::string kOvpnLine3 = "0b9d7f5e3c1a0f2e4d6c8b0a9e8d7c6b";
const std::string kWifiPsk = "3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f";
const std::string kAmzSignature =
    "5d41402abc4b2a76b9719d911017c592ae2f4ba2c5d6e7f8a9b0c1d2e3f4a5b6";
const std::string kSasSignature = "Kx8mQ2vLr0kXe2Tz7PdJ%2B4mWb9sYc1HgF6uNq%2FWZa3E%3D";

const std::vector<ShellLine>& typed_secrets() {
    static const std::vector<ShellLine> lines = {
        // 1. SQL that sets a password, at a client's prompt or in a file shown with cat.
        {"mysql> CREATE USER 'app'@'%' IDENTIFIED BY 'Sq1#Create-01';",
         {"Sq1#Create-01"},
         {"IDENTIFIED BY '", "';"}},
        {"mysql> ALTER USER 'root'@'localhost' IDENTIFIED WITH caching_sha2_password BY "
         "'Sq1#Alter-02';",
         {"Sq1#Alter-02"},
         {"caching_sha2_password BY '"}},
        {"SQL> CREATE USER scott IDENTIFIED BY Tiger#Ora3 ACCOUNT UNLOCK;",
         {"Tiger#Ora3"},
         {" ACCOUNT UNLOCK;"}},
        {"postgres=# CREATE ROLE reporter WITH LOGIN ENCRYPTED PASSWORD 'Pg#Role-04' VALID UNTIL "
         "'2027-01-01';",
         {"Pg#Role-04"},
         {"VALID UNTIL '2027-01-01';"}},
        {"postgres=# ALTER USER app WITH PASSWORD 'Pg#User-05';", {"Pg#User-05"}, {}},
        {"SET PASSWORD FOR 'bob'@'%' = PASSWORD('Sq1#Old-06');", {"Sq1#Old-06"}, {}},
        {"$ cat init.sql\nCREATE USER IF NOT EXISTS 'shop'@'%' IDENTIFIED BY 'Sq1#File-08';\nGRANT "
         "ALL ON shop.* TO 'shop'@'%';",
         {"Sq1#File-08"},
         {"GRANT ALL ON shop.* TO 'shop'@'%';"}},
        // 2. Tools whose own option or position takes a password.
        {"ipmitool -I lanplus -H 10.0.0.9 -U admin -P Ipmi#Pw-09 chassis status",
         {"Ipmi#Pw-09"},
         {"-U admin -P ", " chassis status"}},
        {"sqlcmd -S db01 -U sa -P 'Sql#Pw-10' -Q \"select 1\"", {"Sql#Pw-10"}, {"-Q \"select 1\""}},
        {"xfreerdp /v:win01 /u:admin /p:Rdp#Pw-11 +clipboard",
         {"Rdp#Pw-11"},
         {"/p:", "+clipboard"}},
        {"mosquitto_pub -h broker.lan -u dev -P Mq#Pw-12 -t home/temp -m 21",
         {"Mq#Pw-12"},
         {"-t home/temp -m 21"}},
        {"7z a -pZip#Pw-13 -mhe=on backup.7z /srv/data", {"Zip#Pw-13"}, {"-mhe=on backup.7z"}},
        {"zip -P Zip#Pw-14 -r out.zip reports/", {"Zip#Pw-14"}, {"-r out.zip reports/"}},
        {"keytool -importkeystore -srckeystore a.p12 -srcstorepass Ks#Pw-15 -destkeystore b.jks "
         "-deststorepass Ks#Pw-16",
         {"Ks#Pw-15", "Ks#Pw-16"},
         {"-destkeystore b.jks"}},
        {"keytool -genkeypair -alias web -keystore web.jks -storepass Ks#Pw-17 -keypass Ks#Pw-18",
         {"Ks#Pw-17", "Ks#Pw-18"},
         {"-alias web"}},
        {"ldappasswd -x -D cn=admin,dc=ex -w Ldap#Bind-19 -s Ldap#New-20 uid=bob,dc=ex",
         {"Ldap#Bind-19", "Ldap#New-20"},
         {"uid=bob,dc=ex"}},
        {"net use \\\\fs01\\finance Net#Pw-21 /user:CORP\\bob /persistent:no",
         {"Net#Pw-21"},
         {"\\\\fs01\\finance ", " /user:CORP\\bob"}},
        {"C:\\> net use Z: \\\\fs01\\share Net#Pw-22 /user:bob", {"Net#Pw-22"}, {"Z: \\\\fs01"}},
        {"cmdkey /add:fs01.corp.lan /user:CORP\\bob /pass:Cmd#Pw-23", {"Cmd#Pw-23"}, {"/pass:"}},
        {"net user svc_backup Net#Pw-24 /add /expires:never",
         {"Net#Pw-24"},
         {"svc_backup ", " /add"}},
        {"/msg NickServ IDENTIFY Irc#Pw-25", {"Irc#Pw-25"}, {"/msg NickServ IDENTIFY "}},
        {"/msg NickServ IDENTIFY mynick Irc#Pw-26", {"Irc#Pw-26"}, {}},
        {"spawn ssh admin@sw01\nexpect \"*assword:*\"\nsend \"Exp#Pw-27\\r\"\ninteract",
         {"Exp#Pw-27"},
         {"send \"", "\\r\"\ninteract"}},
        {"  \"*assword*\" { send \"Exp#Pw-28\\r\"; exp_continue }",
         {"Exp#Pw-28"},
         {"exp_continue"}},
        // 3. Shared keys and network credentials.
        {"-----BEGIN OpenVPN Static key V1-----\n" + kOvpnLine1 + "\n" + kOvpnLine2 + "\n" +
             kOvpnLine3 + "\n-----END OpenVPN Static key V1-----\n</tls-auth>",
         {kOvpnLine1, kOvpnLine2, kOvpnLine3},
         {"\n</tls-auth>"}},
        {kOvpnLine1 + "\n" + kOvpnLine2 + "\n" + kOvpnLine3 + "\n$ ",  // scrolled: the middle
         {kOvpnLine1, kOvpnLine2, kOvpnLine3},
         {"\n$ "}},
        {"snmpwalk -v2c -c Snmp#Co-29 10.0.0.1 system", {"Snmp#Co-29"}, {"10.0.0.1 system"}},
        {"rocommunity Snmp#Ro-30 10.0.0.0/24", {"Snmp#Ro-30"}, {" 10.0.0.0/24"}},
        {"createUser admin SHA \"Snmp#Auth-31\" AES \"Snmp#Priv-32\"",
         {"Snmp#Auth-31", "Snmp#Priv-32"},
         {"createUser admin SHA"}},
        {"snmpget -v3 -u admin -l authPriv -a SHA -A Snmp#Auth-33 -x AES -X Snmp#Priv-34 sw01 "
         "sysName.0",
         {"Snmp#Auth-33", "Snmp#Priv-34"},
         {"sw01 sysName.0"}},
        {"$ wpa_passphrase HomeNet "
         "\"Wifi#Pw-35\"\nnetwork={\n\tssid=\"HomeNet\"\n\t#psk=\"Wifi#Pw-35\""
         "\n\tpsk=" +
             kWifiPsk + "\n}",
         {"Wifi#Pw-35", kWifiPsk.substr(0, 16)},
         {"ssid=\"HomeNet\""}},
        {"    psk=\"Wifi#Pw-36\"", {"Wifi#Pw-36"}, {}},
        {"nmcli device wifi connect HomeNet password Wifi#Pw-37", {"Wifi#Pw-37"}, {"HomeNet"}},
        // 4. Structured files: a block scalar, an element.
        {"db:\n  password: |\n    Yaml#Block-38\n    and-more\n  user: app",
         {"Yaml#Block-38", "and-more"},
         {"  password: |\n", "  user: app"}},
        {"secret: >-\n  Yaml#Fold-39\n\n  folded-on\nnext: 1",
         {"Yaml#Fold-39", "folded-on"},
         {"next: 1"}},
        {"    <server>\n      <id>nexus</id>\n      <username>deploy</username>\n      "
         "<password>Mvn#Pw-40</password>\n    </server>",
         {"Mvn#Pw-40"},
         {"<username>deploy</username>", "<password>[REDACTED]</password>"}},
        {"<password>\n  Mvn#Pw-41\n</password>\n<id>a</id>", {"Mvn#Pw-41"}, {"<id>a</id>"}},
        // 5. Signatures, to the end of their parameter.
        {"curl "
         "'https://b.s3.amazonaws.com/r.pdf?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=" +
             kAmzSignature + "&x-id=GetObject'",
         {kAmzSignature.substr(0, 12), kAmzSignature.substr(52)},
         {"&x-id=GetObject'"}},
        {"https://acct.blob.core.windows.net/c/b.tgz?sv=2022-11-02&sr=b&sp=r&sig=" + kSasSignature,
         {"Kx8mQ2vLr0", "2FWZa3E", "%3D"},
         {"&sp=r&sig="}},
        // 6. What a tool prints after a password-named command or label.
        {"$ sudo cat /var/lib/jenkins/secrets/initialAdminPassword\n"
         "4f2a9c81d3e64b7a8c0f1e2d3b4a5968\n$ ",
         {"4f2a9c81d3e6"},
         {"initialAdminPassword\n"}},
        {"$ bin/elasticsearch-reset-password -u elastic\nThis tool will reset the password of the "
         "[elastic] user to an autogenerated value.\nPlease confirm that you would like to "
         "continue [y/N]y\n\n\nPassword for the [elastic] user successfully reset.\nNew value: "
         "Es+Reset_42xQ",
         {"Es+Reset_42xQ"},
         {"New value: "}},
        {"Your new secret key is: JBSWY3DPEHPK3PXP\nYour verification code is 282760\nYour "
         "emergency scratch codes are:\n  48213390\n  77120415\n  10923854\n\nDo you want me to "
         "update your \"~/.google_authenticator\" file? (y/n) y",
         {"JBSWY3DPEHPK3PXP", "48213390", "77120415", "10923854"},
         {"scratch codes are:\n", "(y/n) y"}},
        // Beside the exceptions for code and documentation: a string that is no docstring, a
        // value with a comment, a constant's name in a call.
        {"QUERY = \"\"\"\nCREATE USER app IDENTIFIED BY 'Sq1#Tpl-43';\n\"\"\"",
         {"Sq1#Tpl-43"},
         {"QUERY = \"\"\"\n"}},
        {"secret = pass:Cmp#Pw-44 # for client and server",
         {"Cmp#Pw-44"},
         {" # for client and server"}},
        {"define('AUTH_KEY', 'Wp#Salt-45');", {"Wp#Salt-45"}, {}},
    };
    return lines;
}

TEST(AiRedaction, TypedSecretsByKind) { expect_redacted(typed_secrets()); }

// Secrets by what the command before them reveals, logins written as user and password,
// password hashes, recovery material, commands behind any prompt, and named secrets that no
// exemption lets through; beside them the public text tools print (package paths, key ids,
// test names, public keys, diffs, placeholders) that stays whole. Every value is made here.
const std::vector<ShellLine>& revealed_and_public() {
    static const std::vector<ShellLine> lines = {
        // 1. A value printed alone after a command that reveals one.
        {"$ argocd admin initial-password -n argocd\nqT4mW9xLc2Rv7Zp\n\n This password must be "
         "only used for first time login.",
         {"qT4mW9xLc2Rv7Zp"},
         {"$ argocd admin initial-password -n argocd\n", "only used for first time login."}},
        {"root@mq1:~# cat /var/lib/rabbitmq/.erlang.cookie\nKQWPLZMDHRBTNCXFYSGE\nroot@mq1:~# ",
         {"KQWPLZMDHRBTNCXFYSGE"},
         {"\nroot@mq1:~# "}},
        {"$ cat config/master.key\n7c1e9a0b3d5f24e8a6c1f3b590d2e7a4\n$ ",
         {"7c1e9a0b3d5f24e8a6c1f3b590d2e7a4"},
         {}},
        {"deploy@web:~$ echo $DB_PASSWORD\nv8Hn3QzK1pWx6Lrd\ndeploy@web:~$ ",
         {"v8Hn3QzK1pWx6Lrd"},
         {}},
        {"$ openssl rand -hex 32\n" + std::string(64, 'a').replace(0, 20, "09f1c2e3d4b5a6978877"),
         {"09f1c2e3d4b5a6978877"},
         {"$ openssl rand -hex 32\n"}},
        {"$ pwgen -s 14 1\nBz8kLm2QtR7vNc", {"Bz8kLm2QtR7vNc"}, {}},
        {"$ kubectl get secret db -o jsonpath='{.data.password}' | base64 -d\nbeta-prod-77",
         {"beta-prod-77"},
         {}},
        {"C:\\> echo %API_TOKEN%\nf00dcafe12345678", {"f00dcafe12345678"}, {}},
        // Its output stays when it is a count, a path, structured text or prose.
        {"$ grep -c password /etc/ssh/sshd_config\n3\n$ ls ~/.ssh\n/home/deploy/.ssh/id_ed25519",
         {},
         {}},
        {"$ wpa_passphrase HomeNet\nnetwork={\n\tssid=\"HomeNet\"\n}", {}, {}},
        {"$ cat /etc/passwd\nroot:x:0:0:root:/root:/bin/bash", {}, {}},
        // 2. User and password together.
        {"$ etcdctl --user root:Qd7Vh2sLx9Pk4TmB get /registry --prefix",
         {"Qd7Vh2sLx9Pk4TmB"},
         {"--user root:", " get /registry --prefix"}},
        {"etcdctl --user=root:Wb3Rt8Kq member list", {"Wb3Rt8Kq"}, {"member list"}},
        {"$ sqlplus system/Ox9mTz3Kw7Lq@//ora19.internal:1521/PDB1",
         {"Ox9mTz3Kw7Lq"},
         {"sqlplus system/", "@//ora19.internal:1521/PDB1"}},
        {"expdp hr/Hr#Exp-55@orcl schemas=HR dumpfile=hr.dmp", {"Hr#Exp-55"}, {"dumpfile=hr.dmp"}},
        {"rman target sys/Rm4n-Pw-56@prod", {"Rm4n-Pw-56"}, {"rman target sys/", "@prod"}},
        {"[smtp.mail.example]:587 alerts@acme.example:wxyz abcd efgh ijkl",
         {"wxyz abcd efgh ijkl", "wxyz"},
         {"alerts@acme.example:"}},
        {"Driver={ODBC Driver 18};Server=sql01;Uid=app;Pwd={c57k1tdx3B;8ZmeKS};Encrypt=yes",
         {"c57k1tdx3B", "8ZmeKS"},
         {"Uid=app;Pwd={", "};Encrypt=yes"}},
        // 3. Password hashes.
        {"admin:$apr1$Ty7Q2mWx$Lk9sVb3nRq1zXc5pDf.8/H",
         {"Ty7Q2mWx", "Lk9sVb3nRq1zXc5pDf"},
         {"admin:"}},
        {"Administrator:500:aad3b435b51404eeaad3b435b51404ee:0c7f3e1d5b9a2468ace013579bdf2468:::",
         {"0c7f3e1d5b9a2468ace013579bdf2468"},
         {"Administrator:500:"}},
        {"root:$6$Qm3Vx8Tz$aB1."
         "cD2eF3gH4iJ5kL6mN7oP8qR9sT0uV1wX2yZ3aB4cD5eF6gH7iJ8kL9mN0oP1qR2sT3uV4wX5yZ6"
         "aB7cD8eF9gH0iJ1k:19700:0:99999:7:::",
         {"Qm3Vx8Tz", "aB1", "cD2eF3gH4iJ5kL6mN7oP8qR9sT0uV1wX2yZ3"},
         {"root:", ":19700:0:99999:7:::"}},
        {"username admin privilege 15 password 7 0822455D0A165A1D0B06",
         {"0822455D0A165A1D0B06"},
         {"password 7 "}},
        {"enable secret 5 $1$pQ2w$Zx8Kc3Vb6Nm1Lq4Tr7Yh0u",
         {"Zx8Kc3Vb6Nm1Lq4Tr7Yh0u"},
         {"secret 5 "}},
        // 4. Recovery material.
        {"Your recovery phrase:\nocean lamp river candle forest marble quiet tiger window "
         "silver meadow pencil\n",
         {"ocean lamp river", "meadow pencil"},
         {"Your recovery phrase:\n"}},
        {"      123456-234567-345678-456789-567890-678901-789012-890123",
         {"123456-234567-345678"},
         {}},
        // 5. Windows prompts.
        {"C:\\Users\\alice>cmdkey /add:sql01 /user:CORP\\svc_sql /pass:Wn7!qLm2Vz",
         {"Wn7!qLm2Vz"},
         {"C:\\Users\\alice>cmdkey /add:sql01 "}},
        {"C:\\>net user svc_backup Bk-Up-2027! /add",
         {"Bk-Up-2027!"},
         {"C:\\>net user svc_backup "}},
        {"PS C:\\Users\\alice> net user svc_ci Ci-Pw-78x /add", {"Ci-Pw-78x"}, {" /add"}},
        {"root@db1:/# sshpass -p Sh-Pw-79 ssh deploy@web", {"Sh-Pw-79"}, {"ssh deploy@web"}},
        // 6. Named secrets wherever they stand.
        {"$ cat deploy.py\n\"\"\"\nDB_PASSWORD=Dpy-Pw-2027x\n\"\"\"",
         {"Dpy-Pw-2027x"},
         {"DB_PASSWORD="}},
        {"def connect(host):\n    \"\"\"Example: connect(host, passwd='Doc-Pw-80')\"\"\"",
         {"Doc-Pw-80"},
         {"def connect(host):\n"}},
        {"        self.password = \"Slf-Pw-81\"", {"Slf-Pw-81"}, {"self.password = \""}},
        {"password = admin_pw = \"Chn-Pw-82\"", {"Chn-Pw-82"}, {"password = admin_pw = \""}},
        {"-password: Dsh-Pw-83", {"Dsh-Pw-83"}, {"-password: "}},
        {"Password Bluebird", {"Bluebird"}, {"Password "}},
        {"password: The password of the admin user is Bluebird42", {"Bluebird42"}, {}},
        {"identified by Idf-Pw-84", {"Idf-Pw-84"}, {"identified by "}},
        {"passphrases = [\"sierra tango uniform victor\"]", {"sierra", "tango uniform victor"}, {}},
        // 7 and 8. Public text tools print.
        {"  Downloading https://files.pythonhosted.org/packages/96/f0/"
         "5eb65b2bb0d09ac6776f2eb54adee6abe8228ea05b20a5ad0e4945de8aac/"
         "anyio-4.12.1-py3-none-any.whl "
         "(113 kB)",
         {},
         {}},
        {"-    {url = \"https://files.pythonhosted.org/packages/96/f0/"
         "5eb65b2bb0d09ac6776f2eb54adee6abe8228ea05b20a5ad0e4945de8aac/anyio-4.12.1.tar.gz\" },",
         {},
         {}},
        {"Filename: pool/main/e/e2fsprogs/libext2fs2_1.47.0-2+b2_amd64.deb", {}, {}},
        {"pub   rsa4096/B7C5D7D6350947F8 2012-04-26 [SC]\nsub   rsa4096/A1BC55A2D3E4F601 "
         "2012-04-26 [E]",
         {},
         {}},
        {"permissions:\n  id-token: write\n  contents: read", {}, {}},
        {"412/980 Test #412: SftpEngine.LateReplyIsDroppedByIdAndTheIdIsNotReused ...   Passed",
         {},
         {}},
        {"interface: wg0\n  public key: xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n  private "
         "key: "
         "(hidden)\n\npeer: HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=",
         {},
         {}},
        {"default._domainkey IN TXT \"v=DKIM1; k=rsa; "
         "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDUGZYhFSKMov/4McytZc8shrAkyOg2LaC4EDJC\"",
         {},
         {}},
        {kCertLine64, {}, {}},
        {"+    api_key: str | None = None\n-    password: Optional[str] = None", {}, {}},
        {"password = (sensitive value)", {}, {}},
        {"               curl --pinnedpubkey 'sha256//ce118b51897f4452dc' https://example.com",
         {},
         {}},
        {"              the primary key identified by fpr to expire.", {}, {}},
    };
    return lines;
}

TEST(AiRedaction, RevealedSecretsAndPublicTextOfTools) { expect_redacted(revealed_and_public()); }

// Public key material in its armour (made with ssh-keygen -e, gpg --armor, and a system
// certificate cut so that its BEGIN line scrolled off).
const std::string kRfc4716 =
    "---- BEGIN SSH2 PUBLIC KEY ----\n"
    "Comment: \"1024-bit RSA, converted by ops@bastion from OpenSSH\"\n"
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDUGZYhFSKMov/4McytZc8shrAkyOg2LaC4EDJC+1\n"
    "6nv0xgP/xzGb8OvQ+8uMwX7I4/BNpytZ4SVWa2n1F8O3jiyJxbURZiqj6l3SxGFSoq81bP\n"
    "M1xHzBGDA7XpMxJTpWz6Cavsa29OATq2d26Gc0mOZTuy0W908eoxWHELR6alWQ==\n"
    "---- END SSH2 PUBLIC KEY ----\n";
const std::string kPkcs8Public =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDUGZYhFSKMov/4McytZc8shrAk\n"
    "yOg2LaC4EDJC+16nv0xgP/xzGb8OvQ+8uMwX7I4/BNpytZ4SVWa2n1F8O3jiyJxb\n"
    "URZiqj6l3SxGFSoq81bPM1xHzBGDA7XpMxJTpWz6Cavsa29OATq2d26Gc0mOZTuy\n"
    "0W908eoxWHELR6alWQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
const std::string kRsaPublic =
    "-----BEGIN RSA PUBLIC KEY-----\n"
    "MIGJAoGBANQZliEVIoyi//gxzK1lzyyGsCTI6DYtoLgQMkL7Xqe/TGA//HMZvw69\n"
    "D7y4zBfsjj8E2nK1nhJVZrafUXw7eOLInFtRFmKqPqXdLEYVKirzVs8zXEfMEYMD\n"
    "tekzElOlbPoJq+xrb04BOrZ3boZzSY5lO7LRb3Tx6jFYcQtHpqVZAgMBAAE=\n"
    "-----END RSA PUBLIC KEY-----\n";
const std::string kPgpSignature =
    "-----BEGIN PGP SIGNATURE-----\n"
    "\n"
    "iHUEABYIAB0WIQTB0YrFY/GXex5KnSZa15RyMaLnVgUCayJcCQAKCRBa15RyMaLn\n"
    "Vr35AP0Sji7sFL6GCCM2YC87mPQ7s9MPac9BAuu/k5FV8nh1RAD8C5gU2hf6G58G\n"
    "7oefez6tAHBJqJ9dUnDeK74qhcUf3wQ=\n"
    "=G6vP\n"
    "-----END PGP SIGNATURE-----\n";
const std::string kCertTail =
    "X04fkZT6/iyj2HYauE2yOE+b+h1IYHkm4vP9qdCa6HCPSXrW5b0KDtst842/6+Ok\n"
    "fcvHlXHo2qN8xcL4dJIEG4aspCJTQLas/kx2z/uUMsA1n3Y/buWQbqCmJqK4LL7R\n"
    "K4X9p2jIugErsWx0Hbhzlefut8cl8ABMALJ+tguLHPPAUJ4lueAI3jZm/zel0btU\n"
    "LysRJyU3eExRarDzzFhdFPFqSBX/wge2sY0PjlxQRrM9vwGYT7JZVEc+NHt4bVaT\n"
    "LnPqZih4zR0Uv6CPLy64Lo7yFIrM6bV8+2ydDKXhlg==\n"
    "-----END CERTIFICATE-----\n";

// The body of a public block without its BEGIN line: from its second line on.
std::string scrolled(const std::string& block) { return block.substr(block.find('\n') + 1); }

TEST(AiRedaction, PublicTextStaysWhole) {
    const std::string lines[] = {
        // 7. Public key material in every armour, whole or scrolled.
        kRfc4716,
        "$ ssh-keygen -e -f id_rsa.pub\n" + scrolled(kRfc4716) + "$ ",
        kPkcs8Public,
        scrolled(scrolled(kPkcs8Public)),
        kRsaPublic,
        kPgpSignature,
        scrolled(scrolled(kPgpSignature)),
        "-----BEGIN CERTIFICATE-----\nMIIB\n" + kCertTail,
        kCertTail,
        "|1|/agFC3Z9QOotJu21NmJuWDShdvA=|/QNexT5Ex953b9eIfc+YyuRRQPI= ssh-ed25519 "
        "AAAAC3NzaC1lZDI1NTE5AAAAI0SqobtEkaeGTBQxT/CZJvLEd73G89HcMppq7Td6Lkha",
        "256 SHA256:/NwbBP6UURgWoZYPmkEZL2gPNKwlJ85b5J64Cb8sMq ops@bastion (ED25519)",
        // 8. Code and prose.
        "        name, passwd = self.lookup_login(site)",
        "        if not (name and passwd): raise LoginMissing(site)",
        "    user = host = password = ''",
        "            password = getpass.getpass(\"Password: \")",
        "    token = os.environ[\"GITHUB_TOKEN\"]",
        "    secret_key = settings.SECRET_KEY",
        "WARNING! Using --password via the CLI is insecure. Use --password-stdin.",
        "       --passphrase string",
        "       -P password",
        "ipmitool [-c|-h|-v|-V] -I open <command> [-P password]",
        "/msg bob identify yourself please",
        "ALTER USER 'u'@'%' IDENTIFIED BY RANDOM PASSWORD;",
        "<password>${env.NEXUS_PASSWORD}</password>",
        "    std::vector<Token> tokens;",
        "$ cat /etc/passwd\nroot:x:0:0:root:/root:/bin/bash",
        "New value: 3",
        "7z a -p backup.7z dir && zip -e secure.zip notes.txt",
        "machine-id\n" + kOvpnLine1 + "\n" + kOvpnLine1,
        "        self.passwd = passwd",
        "            pair = '%s:%s' % (name, secret_of(name))",
        "    'LoginStore', 'LoginStoreWithFallback',",
        "              \xE2\x80\xA2 -savepass: Saves a password in the store",
        "              \xE2\x80\xA2 [-storepass arg]: Store password",
        "           type the password on the next line, not the user name.",
        "password\t[success=1 default=ignore]\tpam_unix.so obscure yescrypt",
        "challengePassword              = A challenge password",
        "# token          = 1*tchar",
        // 9. Other ordinary shapes.
        "    \"js-tiktoken\": \"^1.0.21\",",
        "Token count: 1234",
        "Filename: pool/main/p/python3.11/libpython3.11-minimal_3.11.2-6+deb12u5_amd64.deb",
        "Filename: pool/main/a/a2jmidid/a2jmidid_9-3_amd64.deb",
        "/nix/store/0c3iz2s7vbk3pq4i3fbhmx3a1l9b5cf2-openssl-3.0.15/lib/libssl.so.3",
        "usage: ssh [-46AaCfGgKkMNnqsTtVvXxYy] [-B bind_interface] [-b bind_address]",
        "[    0.000000] BIOS-e820: [mem 0x00000000fed00000-0x00000000fed003ff] reserved",
        "    67:08:eb:66:de",
    };
    for (const auto& line : lines) EXPECT_EQ(kd::redact_terminal_context(line), line);
}

// What reaches the provider when the whole table is on the screen.
TEST(AiRedaction, ShellLinesThroughTheChat) {
    class Ignore : public kd::EventSink {
      public:
        bool emit(const std::string&, const std::string&) override { return true; }
    } sink;
    kdtest::ScriptedHttpServer server(
        {kdtest::sse_response({R"({"choices":[{"delta":{"content":"ok"}}]})", "[DONE]"})});
    kd::Runtime rt;
    auto ai = std::make_shared<kd::AiManager>();
    const std::string url = server.base_url() + "/v1";
    ai->set_client(std::make_shared<const kd::AiClient>(
        kd::create_ai_client(url, std::nullopt, "m", 0.5f).value()));
    ai->set_config(kd::AiConfig{"custom", url, std::nullopt, "m", 100'000, 0.5f});

    std::string context;
    for (const auto& c : shell_lines()) context += c.line + "\r\n";
    ASSERT_TRUE(ai->chat(rt, sink, "t1", "what happened?", context));
    ASSERT_TRUE(server.wait_requests(1, std::chrono::seconds(10)));
    for (int i = 0; i < 1000 && ai->streaming("t1"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rt.wait_idle();

    auto body = nlohmann::json::parse(server.requests().at(0).body);
    std::string sent = body["messages"].back()["content"];
    for (const auto& c : shell_lines()) {
        if (c.gone.empty()) {
            EXPECT_NE(sent.find(c.line + "\r\n"), std::string::npos) << c.line;
        }
        for (const auto& g : c.gone) EXPECT_EQ(sent.find(g), std::string::npos) << g;
    }
    ai->clear("t1");
    rt.wait_idle();
}

}  // namespace

namespace {

// The shape layer's rate: secrets of every kind, made here at random in the forms their issuers
// use and standing where no name says what they are.
struct SecretKind {
    const char* name;
    std::string (*make)(std::mt19937&);
};

std::string random_of(std::mt19937& rng, std::string_view alphabet, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
}

constexpr std::string_view kB62 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHex = "0123456789abcdef";

std::string random_base64(std::mt19937& rng, std::size_t bytes) {
    std::string raw;
    for (std::size_t i = 0; i < bytes; ++i) raw += static_cast<char>(rng() & 0xFF);
    return kd::base64_encode(raw);
}

const SecretKind kSecretKinds[] = {
    {"base64, 40 (cloud secret key)", [](auto& r) { return random_of(r, kB64, 40); }},
    {"base64 of 64 bytes (storage account key)", [](auto& r) { return random_base64(r, 64); }},
    {"base64 of 32 bytes (shared access key)", [](auto& r) { return random_base64(r, 32); }},
    {"base62, 20", [](auto& r) { return random_of(r, kB62, 20); }},
    {"base62, 24", [](auto& r) { return random_of(r, kB62, 24); }},
    {"base62, 32", [](auto& r) { return random_of(r, kB62, 32); }},
    {"base62, 40", [](auto& r) { return random_of(r, kB62, 40); }},
    {"base64url, 43", [](auto& r) { return random_of(r, kB64Url, 43); }},
    {"lower case and digits, 40",
     [](auto& r) { return random_of(r, "abcdefghijklmnopqrstuvwxyz0123456789", 40); }},
    {"upper case and digits, 32",
     [](auto& r) { return random_of(r, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 32); }},
    {"key id SK + hex", [](auto& r) { return "SK" + random_of(r, kHex, 32); }},
    {"dapi + hex", [](auto& r) { return "dapi" + random_of(r, kHex, 32); }},
    {"ATATT token",
     [](auto& r) {
         return "ATATT3xFfGF0" + random_of(r, kB64Url, 180) + "=" +
                random_of(r, "0123456789ABCDEF", 8);
     }},
    {"age secret key",
     [](auto& r) {
         return "AGE-SECRET-KEY-1" + random_of(r, "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L", 58);
     }},
    {"base64 of a PEM private key",
     [](auto& r) {
         return kd::base64_encode("-----BEGIN PRIVATE KEY-----\n" + random_base64(r, 48) + "\n");
     }},
    {"OpenSSH key body line",
     [](auto& r) { return "b3BlbnNzaC1rZXktdjE" + random_of(r, kB64, 51); }},
};

// Places where no name, option or prompt says what stands there.
constexpr const char* kUnnamedPlaces[] = {
    "%s",
    "echo %s",
    "  \"session\": \"%s\",",
    "curl -H 'X-Trace: %s' https://api.internal/",
    "value %s set",
    "[%s]",
    "Client(\"%s\")",
    "%s # from the vault",
};

// Whether some 12 characters of the secret survived.
bool leaks(const std::string& out, const std::string& secret) {
    for (std::size_t i = 0; i + 12 <= secret.size(); ++i)
        if (out.find(secret.substr(i, 12)) != std::string::npos) return true;
    return false;
}

TEST(AiRedaction, ShapeCorpus) {
    std::mt19937 rng(46);
    constexpr int kPerKind = 200;
    int caught_all = 0;
    int total = 0;
    for (const auto& kind : kSecretKinds) {
        int caught = 0;
        for (int i = 0; i < kPerKind; ++i) {
            std::string secret = kind.make(rng);
            std::string place = kUnnamedPlaces[i % std::size(kUnnamedPlaces)];
            std::string line = place.replace(place.find("%s"), 2, secret);
            if (!leaks(kd::redact_terminal_context(line), secret)) ++caught;
        }
        std::printf("  secrets caught, %-42s %3d/%d\n", kind.name, caught, kPerKind);
        // A short run of random letters can read as a word now and then.
        EXPECT_GE(caught, kPerKind * 97 / 100) << kind.name;
        caught_all += caught;
        total += kPerKind;
    }
    std::printf("  secrets caught: %d/%d\n", caught_all, total);
    EXPECT_GE(caught_all, total * 995 / 1000);
}

// Public text of this machine, made from what the set-up installs when the test runs
// (tests/fixtures/redaction/make_public_corpus.sh, into the build folder): key material in
// every armour, certificates, Python source, man pages, package fields, configuration files.
// Its lines keep their count, and at most a few in 10,000 change: examples that name a
// secret's value (a doctest's token, a password in a docstring) are redacted as any other.
TEST(AiRedaction, PublicCorpus) {
    const std::string out_path = std::string(KD_BUILD_DIR) + "/redaction-public-corpus.txt";
    const std::string command = "bash '" + std::string(KD_SOURCE_DIR) +
                                "/tests/fixtures/redaction/make_public_corpus.sh' '" + out_path +
                                "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << "the public-text corpus cannot be made";
    std::ifstream in(out_path);
    ASSERT_TRUE(in) << out_path;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    std::string out = kd::redact_terminal_context(text);
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
    std::istringstream before(text), after(out);
    std::string a, b;
    long lines = 0, changed = 0;
    while (std::getline(before, a)) {
        std::getline(after, b);
        ++lines;
        if (a != b && ++changed <= 20)
            std::printf("  changed: %s\n       to: %s\n", a.c_str(), b.c_str());
    }
    std::printf("  public lines changed: %ld/%ld\n", changed, lines);
    constexpr long kMaxChangedPer10k = 5;
    EXPECT_GT(lines, 20000);
    EXPECT_LE(changed * 10000, kMaxChangedPer10k * lines);
}

}  // namespace
