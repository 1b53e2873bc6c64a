// Secrets taken out of terminal text before it goes to the AI endpoint.
#include <gtest/gtest.h>

#include <thread>

#include "ai/ai_client.hpp"
#include "ai/ai_manager.hpp"
#include "ai/redaction.hpp"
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
         "before\nkey: [REDACTED]\nafter\n"},
        {"key block with CRLF",
         "-----BEGIN RSA PRIVATE KEY-----\r\nMIIE\r\n-----END RSA PRIVATE KEY-----\r\nnext",
         "[REDACTED]\nnext"},
        {"END label need not match", "-----BEGIN EC PRIVATE KEY-----\nx\n-----END KEY-----",
         "[REDACTED]"},
        {"missing END line redacts the rest", "a\n-----BEGIN PRIVATE KEY-----\nMIIE\nmore\n",
         "a\n[REDACTED]"},
        {"PGP private key block",
         "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n-----END PGP PRIVATE KEY "
         "BLOCK-----\nok\n",
         "[REDACTED]\nok\n"},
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

TEST(AiRedaction, ShellLines) {
    for (const auto& c : shell_lines()) {
        std::string out = kd::redact_terminal_context(c.line);
        if (c.gone.empty()) {
            EXPECT_EQ(out, c.line);
            continue;
        }
        EXPECT_NE(out.find("[REDACTED]"), std::string::npos) << c.line;
        for (const auto& g : c.gone)
            EXPECT_EQ(out.find(g), std::string::npos) << g << " in " << out;
        for (const auto& k : c.kept)
            EXPECT_NE(out.find(k), std::string::npos) << k << " in " << out;
    }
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
