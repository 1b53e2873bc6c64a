/*
 * Tests opening a local file for upload, which checks that the path is a regular file under the
 * size limit and allowed by a path policy, and copy_upload, which moves blocks from a reader to a
 * writer while watching a cancel flag and reporting progress. An opened source reports its size,
 * name and canonical path, and reads stop at the size seen when it was opened. copy_upload gets
 * its reader and writer as callbacks, so the tests feed it scripted blocks and failures.
 */
#include "files/upload_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "files/upload.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kdtest::write_text;

// Reads 4096-byte chunks until a read returns 0 or fails; a failure is recorded by the expectation
// and ends the loop.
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
    // An empty policy with no roots.
    auto src = kd::UploadSource::open((tmp / "notes.txt").string(), {});
    ASSERT_TRUE(src) << src.error();
    EXPECT_EQ(src->size(), text.size());
    EXPECT_EQ(src->file_name(), "notes.txt");
    // The path is given back in canonical form.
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
    // With an empty policy a directory, a FIFO, a character device and a missing path all give the
    // same message.
    for (const fs::path& p :
         {tmp / "folder", tmp / "fifo", fs::path("/dev/zero"), tmp / "missing"}) {
        auto src = kd::UploadSource::open(p.string(), no_roots);
        ASSERT_FALSE(src) << p;
        EXPECT_EQ(src.error(), "cannot read local file") << p;
    }
    // Devices live in a protected folder, which is the first refusal.
    EXPECT_EQ(kd::UploadSource::open("/dev/zero", kd::default_local_path_policy()).error(),
              "destination not permitted");

    // The file is sparse, so sizes up to a gigabyte cost no real data; it is cut to 0 before each
    // new size.
    write_text(tmp / "sparse", "");
    struct Case {
        std::uint64_t size;
        std::string error;  // empty: accepted
    };
    // 524,288,000 bytes is exactly 500 × 1,048,576 and is accepted; one byte more is refused. That
    // size is 500.000001 MB and shows as 500.1, so a size just over the limit never reads as
    // 500.0; 1,000,000,000 bytes shows as 953.7.
    for (const Case& c :
         {Case{524'288'000, ""},
          Case{
              524'288'001,
              "File is too large (500.1 MB). Maximum is 500 MB. Use scp or rsync for large files."},
          Case{1'000'000'000,
               "File is too large (953.7 MB). Maximum is 500 MB. Use scp or rsync for large "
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

TEST(UploadCopy, SendsEveryBlockWithItsProgress) {
    kdtest::TempDir tmp;
    // Two full buffers plus 5 bytes, so the last block is short.
    std::string data(2 * kd::TRANSFER_BUFFER_BYTES + 5, '\0');
    // A pattern that repeats every 251 bytes, which does not line up with the buffer size, so a
    // block sent twice, dropped or moved would not compare equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    write_text(tmp / "big", data);
    auto src = kd::UploadSource::open((tmp / "big").string(), {});
    ASSERT_TRUE(src);
    std::string remote;
    std::vector<std::uint64_t> progress;
    kd::CancelFlag cancel;
    auto out = kd::copy_upload([&](char* b, std::size_t n) { return src->read(b, n); },
                               [&](const char* b, std::size_t n) -> kd::Result<void> {
                                   remote.append(b, n);
                                   return {};
                               },
                               cancel, [&](std::uint64_t sent) { progress.push_back(sent); });
    EXPECT_EQ(out.status, kd::TransferStatus::Done);
    EXPECT_EQ(out.bytes_sent, data.size());
    EXPECT_TRUE(remote == data);
    // Progress starts with 0 before any block and ends at the full size.
    EXPECT_EQ(progress.front(), 0u);
    EXPECT_EQ(progress.back(), data.size());
    EXPECT_GE(progress.size(), 4u);  // 0 and one per block
}

TEST(UploadCopy, StopsOnCancelReadAndWriteFailures) {
    struct Case {
        const char* name;
        int cancel_before_block;  // -1: never; the flag is set before block k is written
        int fail_read_at, fail_write_at;
        kd::TransferStatus status;
        std::string error;
        std::uint64_t sent;
    };
    // The reader gives three blocks of 10 bytes and then 0. "cancel at once" writes nothing. With
    // k = 2 the flag is set when the third write returns, so all 30 bytes are sent and the result
    // is still "cancelled". A read failing at the second read leaves 10 bytes sent; a write
    // failing at the third leaves 20. Errors get a "Read error: " or "Write error: " prefix.
    const Case cases[] = {
        {"cancel at once", 0, -1, -1, kd::TransferStatus::Cancelled, "Transfer cancelled", 0},
        {"cancel during the last write", 2, -1, -1, kd::TransferStatus::Cancelled,
         "Transfer cancelled", 30},
        {"read fails", -1, 1, -1, kd::TransferStatus::Error, "Read error: Input/output error", 10},
        {"write fails", -1, -1, 2, kd::TransferStatus::Error,
         "Write error: Failure: quota exceeded", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kd::CancelFlag cancel;
        if (c.cancel_before_block == 0) cancel.cancel();
        int reads = 0, writes = 0;
        auto out = kd::copy_upload(
            [&](char*, std::size_t) -> kd::Result<std::size_t> {
                // A failing read does not count, so reads stays at the failing index.
                if (reads == c.fail_read_at) return kd::err("Input/output error");
                return reads++ < 3 ? 10 : 0;  // three blocks of 10 bytes
            },
            [&](const char*, std::size_t) -> kd::Result<void> {
                if (writes == c.fail_write_at) return kd::err("Failure: quota exceeded");
                // writes counts finished writes, so the flag goes up after write number
                // cancel_before_block + 1.
                if (++writes == c.cancel_before_block + 1) cancel.cancel();
                return {};
            },
            cancel, [](std::uint64_t) {});
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.bytes_sent, c.sent);
    }
}

}  // namespace
