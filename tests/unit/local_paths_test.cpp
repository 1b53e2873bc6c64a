/*
 * Checks kd::validate_local_path against a real tree of folders, files and symlinks built under a
 * temporary folder, then checks the default policy and the two path-comparison helpers. Each case
 * gives a path, whether it is read or written, and either the expected resolved path (relative to
 * the canonical base) or the exact error text. Links are followed before the policy's protected
 * roots and home folders are checked, so a link into a protected or vault folder is refused like
 * the folder itself.
 */
#include "files/local_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kdtest::write_text;

// Error texts that validate_local_path returns; the cases compare them whole.
constexpr const char* kNotPermitted = "destination not permitted";
constexpr const char* kCannotRead = "cannot read local file";
constexpr const char* kVault = "Refusing to use the vault directory as a transfer path.";
constexpr const char* kSsh = "Refusing to use ~/.ssh as a transfer path.";

// tmp/sys is protected (named in the policy through the link tmp/syslink), tmp/home is the
// home with its vault folder (its .ssh folder does not exist), tmp/user is free to use.
struct LocalPaths : ::testing::Test {
    kdtest::TempDir tmp;
    // The base is canonical because results come back with links resolved, as key_link shows.
    // Without this they would not compare equal when the temporary folder itself sits behind a
    // link.
    fs::path base = fs::canonical(tmp.path());
    kd::LocalPathPolicy policy;

    void SetUp() override {
        // home/.sshkeys shares the prefix .ssh and must not be taken for it; home/.ssh is
        // deliberately never made.
        for (const char* d : {"sys/deep", "sysx", "home/.keldarion", "home/.sshkeys", "user"})
            fs::create_directories(base / d);
        write_text(base / "sys/deep/f", "x");
        write_text(base / "sysx/f", "x");
        write_text(base / "user/a.txt", "x");
        write_text(base / "home/.sshkeys/k", "x");
        fs::create_directory_symlink(base / "sys", base / "syslink");
        fs::create_directory_symlink(base / "sys/deep", base / "user/into_sys");
        fs::create_directory_symlink(base / "home/.keldarion", base / "user/into_vault");
        fs::create_symlink(base / "home/.sshkeys/k", base / "user/key_link");
        // The roots are "/" and the protected folder named through a link with a trailing slash.
        // The second member is the home whose vault and .ssh folders the write cases below expect
        // to be refused.
        policy = {{"/", base / "syslink/"}, base / "home"};
    }
};

TEST_F(LocalPaths, ResolvesAndRefusesByTheirTexts) {
    struct Case {
        std::string path;
        bool for_read;
        std::string expected;  // a path relative to `base`, or an error text
        bool ok;
    };
    const std::string b = base.string();
    // A read target must exist, and an embedded NUL also gives cannot-read. A write target needs
    // an existing parent folder and a file name, so a trailing slash, a final "..", an empty path
    // or a missing parent is refused. The "/" root matches only "/" itself, while sys matches
    // whole components, so sysx stays free.
    const Case cases[] = {
        {b + "/user/a.txt", true, "user/a.txt", true},
        {b + "/user/key_link", true, "home/.sshkeys/k", true},  // resolved through the link
        {b + "/user/../user/a.txt", true, "user/a.txt", true},
        {b + "/user/missing", true, kCannotRead, false},
        {b + "/nofolder/a.txt", true, kCannotRead, false},
        {b + "/user/a.txt" + std::string(1, '\0') + "x", true, kCannotRead, false},
        {b + "/sys/deep/f", true, kNotPermitted, false},
        {b + "/user/into_sys/f", true, kNotPermitted, false},  // a link into a protected root
        {b + "/sysx/f", true, "sysx/f", true},                 // the root is a prefix, not a folder
        {"/", true, kNotPermitted, false},                     // "/" itself, by equality
        {b + "/sys", false, kNotPermitted, false},             // the root itself as a target
        {b + "/user/into_sys/new", false, kNotPermitted, false},
        {b + "/home/.keldarion/x", false, kVault, false},
        {b + "/user/into_vault/x", false, kVault, false},
        {b + "/home/.ssh", false, kSsh, false},              // missing: compared as written
        {b + "/home/.ssh/id", false, kNotPermitted, false},  // its folder does not exist
        {b + "/home/.sshkeys/k", true, "home/.sshkeys/k", true},
        {b + "/user/New Name.TXT", false, "user/New Name.TXT", true},  // name kept as given
        {b + "/user/into_vault/../a.txt", false, "home/a.txt", true},  // ".." after the link
        {b + "/nofolder/x", false, kNotPermitted, false},
        {"bare-name", false, kNotPermitted, false},
        {"", false, kNotPermitted, false},
        {"/", false, kNotPermitted, false},
        {b + "/user/", false, kNotPermitted, false},
        {b + "/user/..", false, kNotPermitted, false},
    };
    // ASSERT stops at the first wrong case, so its path is the one reported.
    for (const Case& c : cases) {
        auto r = kd::validate_local_path(c.path, c.for_read, policy);
        if (c.ok) {
            ASSERT_TRUE(r) << c.path << ": " << r.error();
            EXPECT_EQ(*r, base / c.expected) << c.path;
        } else {
            // The streamed message is built only when the assertion fails, that is only when r
            // holds a path, so r->string() is never reached on an error.
            ASSERT_FALSE(r) << c.path << " gave " << r->string();
            EXPECT_EQ(r.error(), c.expected) << c.path;
        }
    }
}

TEST_F(LocalPaths, RelativePathsResolveAgainstTheCurrentFolderAndNoHomeLeavesTheRoots) {
    // A path relative to the working folder, with as many ".." as needed, must resolve to the same
    // absolute file for reading and for writing.
    const fs::path rel = fs::relative(base / "user", fs::current_path());
    auto up = kd::validate_local_path((rel / "a.txt").string(), true, policy);
    ASSERT_TRUE(up);
    EXPECT_EQ(*up, base / "user/a.txt");
    auto down = kd::validate_local_path((rel / "b.txt").string(), false, policy);
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, base / "user/b.txt");

    // Without a home the vault folder is no longer refused, but the protected roots still are.
    policy.home.reset();
    EXPECT_TRUE(kd::validate_local_path((base / "home/.keldarion/x").string(), false, policy));
    EXPECT_EQ(kd::validate_local_path((base / "sys/deep/f").string(), true, policy).error(),
              kNotPermitted);
}

TEST(LocalPathPolicy, DefaultRootsCoverSystemFoldersThroughTheirLinks) {
    const auto policy = kd::default_local_path_policy();
    for (const char* p :
         {"/etc/hostname", "/bin/sh", "/usr/lib", "/proc/self/status", "/dev/null"}) {
        // Paths absent on this machine are skipped; each one that exists must be refused, even
        // where its folder is reached through a link.
        if (!fs::exists(p)) continue;
        auto r = kd::validate_local_path(p, true, policy);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error(), kNotPermitted) << p;
    }
    EXPECT_EQ(kd::validate_local_path("/etc/new.conf", false, policy).error(), kNotPermitted);
}

TEST(PathCompare, IsCaseSensitiveAndKeepsTheFileSystemRoot) {
    struct Case {
        const char* text;
        const char* normal;
    };
    // Normalizing drops trailing and repeated slashes but keeps a lone root and keeps letter case.
    for (const Case& c : {Case{"/a/b//", "/a/b"}, Case{"/", "/"}, Case{"///", "/"}, Case{"", ""},
                          Case{"/A/b", "/A/b"}})
        EXPECT_EQ(kd::normalize_path_for_compare(c.text), c.normal) << c.text;

    struct Within {
        const char* path;
        const char* root;
        bool within;
    };
    // Containment is decided on whole components and by text alone, so nonexistent paths work. A
    // trailing slash on the root is ignored, "/" contains only itself, and an empty root contains
    // nothing.
    for (const Within& w :
         {Within{"/", "/", true}, Within{"/x", "/", false},
          Within{"/nonexistent/x", "/nonexistent/", true},
          Within{"/nonexistent", "/nonexistent", true},
          Within{"/nonexistentx", "/nonexistent", false},
          Within{"/Nonexistent/x", "/nonexistent", false}, Within{"/x", "", false}})
        EXPECT_EQ(kd::is_within_path(w.path, w.root), w.within) << w.path << " in " << w.root;
}

}  // namespace
