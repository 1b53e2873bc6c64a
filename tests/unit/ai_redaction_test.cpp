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
