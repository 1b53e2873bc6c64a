#include "sftp/upload_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kdtest::write_text;

std::string read_all(kd::UploadSource& src) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = src.read(buf, sizeof buf);
        EXPECT_TRUE(n);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

TEST(UploadSource, ReadsARegularFileUpToItsSizeAtOpen) {
    kdtest::TempDir tmp;
    const std::string text(10000, 'q');
    write_text(tmp / "notes.txt", text);
    auto src = kd::UploadSource::open((tmp / "notes.txt").string(), {});
    ASSERT_TRUE(src) << src.error();
    EXPECT_EQ(src->size(), text.size());
    EXPECT_EQ(src->file_name(), "notes.txt");
    EXPECT_EQ(src->path(), fs::canonical(tmp / "notes.txt"));

    // A file that grows while it is read is sent as it was when opened.
    std::ofstream(tmp / "notes.txt", std::ios::app) << "more";
    EXPECT_EQ(read_all(*src), text);
}

TEST(UploadSource, OnlyRegularFilesWithinTheLimit) {
    kdtest::TempDir tmp;
    fs::create_directory(tmp / "folder");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);  // must not block the open
    const kd::LocalPathPolicy no_roots{};
    for (const fs::path& p :
         {tmp / "folder", tmp / "fifo", fs::path("/dev/zero"), tmp / "missing"}) {
        auto src = kd::UploadSource::open(p.string(), no_roots);
        ASSERT_FALSE(src) << p;
        EXPECT_EQ(src.error(), "cannot read local file") << p;
    }
    // Devices live in a protected folder, which is the first refusal.
    EXPECT_EQ(kd::UploadSource::open("/dev/zero", kd::default_local_path_policy()).error(),
              "destination not permitted");

    write_text(tmp / "sparse", "");
    struct Case {
        std::uint64_t size;
        std::string error;  // empty: accepted
    };
    for (const Case& c :
         {Case{524'288'000, ""},
          Case{524'288'001,
               "File is too large (500 MB). Maximum is 500 MB. Use scp or rsync for large files."},
          Case{1'000'000'000,
               "File is too large (953 MB). Maximum is 500 MB. Use scp or rsync for large "
               "files."}}) {
        fs::resize_file(tmp / "sparse", 0);
        fs::resize_file(tmp / "sparse", c.size);
        auto src = kd::UploadSource::open((tmp / "sparse").string(), no_roots);
        if (c.error.empty()) {
            ASSERT_TRUE(src) << src.error();
            EXPECT_EQ(src->size(), c.size);
        } else {
            ASSERT_FALSE(src);
            EXPECT_EQ(src.error(), c.error);
        }
    }
}

}  // namespace
