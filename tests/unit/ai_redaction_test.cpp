// Secrets taken out of terminal text before it goes to the AI endpoint.
#include <gtest/gtest.h>

#include "ai/redaction.hpp"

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
        {"rest of a keyword line still checked", "password=x ghp_abcDEF123",
         "password=[REDACTED] [REDACTED]"},
        {"quoted values", R"({"password": "two words", "token":'t'})",
         R"({"password": "[REDACTED]", "token":'[REDACTED]'})"},
        {"unclosed quote runs to the line end", "secret = \"abc def\nnext",
         "secret = \"[REDACTED]\nnext"},
        {"authorization takes scheme and credentials", "Authorization: Bearer abc.def\r\n",
         "Authorization: [REDACTED]\r\n"},
        {"no-break space is a blank", "token\xC2\xA0:\xC2\xA0v w",
         "token\xC2\xA0:\xC2\xA0[REDACTED] w"},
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
        {"camel-case name and JSON key", R"(clientSecretValue: x1 {"db-password-2": "p w"})",
         R"(clientSecretValue: [REDACTED] {"db-password-2": "[REDACTED]"})"},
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
         "psql postgres://admin:[REDACTED]@host/db"},
        {"URL inside an assignment, empty user",
         "DB=postgres://admin:p@ss@host:5432/db?x=1 redis://:pw@h",
         "DB=postgres://admin:[REDACTED]@host:5432/db?x=1 redis://:[REDACTED]@h"},
        {"URLs without a password stay",
         "ssh://user@host:22 http://[::1]:8080/a@b:c https://u:@h scp f user@host:/tmp",
         "ssh://user@host:22 http://[::1]:8080/a@b:c https://u:@h scp f user@host:/tmp"},
        {"a stray Latin-1 byte inside a value does not end it",
         "password=ab\xA0"
         "cd\x85"
         "ef x",
         "password=[REDACTED] x"},
    };
    for (const auto& c : cases) EXPECT_EQ(kd::redact_terminal_context(c.in), c.out) << c.name;
}

TEST(AiRedaction, TokenShapes) {
    const std::pair<const char*, bool> cases[] = {
        {"AKIAIOSFODNN7EXAMPLE", true},
        {"AKIAIOSFODNN7EXAMPL", false},    // 19 bytes
        {"AKIAIOSFODNN7EXAMPLE1", false},  // 21 bytes
        {"AKIAIOSFODNN7EXAMPLe", false},   // lower-case letter
        {"ghp_A1b2", true},
        {"ghp_", false},
        {"ghp_ab-c", false},
        {"ghs_xyz", true},
        {"sk-proj-Ab_12-cd", true},
        {"sk-", false},
        {"sk-ab.c", false},
        {"xoxb-123-abc", true},
        {"xoxs-a", true},
        {"xoxq-abc", false},
        {"xoxp-a_b", false},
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
