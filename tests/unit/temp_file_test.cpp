// The local file a download writes before it takes the target's place.
#include "files/temp_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Kind = kd::LocalTempFile::Kind;

std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
    return out;
}

// The unnamed file shows no name until it is installed, so a killed program leaves nothing;
// the named one (where the file system has no unnamed files) is hidden and goes unless
// installed. Either replaces the target only at the end.
TEST(LocalTempFile, TakesTheTargetsPlaceOnlyWhenInstalled) {
    for (Kind kind : {Kind::Unnamed, Kind::Named}) {
        for (bool install : {true, false}) {
            SCOPED_TRACE(std::string(kind == Kind::Unnamed ? "unnamed" : "named") +
                         (install ? ", installed" : ", dropped"));
            kdtest::TempDir dir;
            const fs::path target = dir / "target";
            std::ofstream(target) << "old";
            {
                auto file = kd::LocalTempFile::create_beside(target, kind);
                ASSERT_TRUE(file) << file.error();
                ASSERT_TRUE(file->write_all("new", 3));
                std::set<std::string> during = {"target"};
                if (kind == Kind::Named) {
                    EXPECT_EQ(file->path().filename().string().rfind(".tmp", 0), 0u);
                    during.insert(file->path().filename());
                }
                EXPECT_EQ(names(dir.path()), during);
                if (install) {
                    ASSERT_TRUE(file->sync());
                    ASSERT_TRUE(file->install());
                }
            }
            EXPECT_EQ(names(dir.path()), std::set<std::string>{"target"});
            EXPECT_EQ(kdtest::read_text(target), install ? "new" : "old");
        }
    }
}

}  // namespace
