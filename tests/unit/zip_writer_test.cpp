/*
 * Tests the ZIP writer by building archives on a file descriptor and checking them with the system
 * unzip and zipinfo tools run through a shell. write_archive opens the output, hands a ZipWriter
 * to a filling callback, then calls finish before closing the descriptor. add_file sends contents
 * in 7000-byte pieces between begin_file and end_file. The cases cover folders, empty and
 * non-ASCII names, ZIP64 entry counts and offsets, and a failing write.
 */
#include "files/zip_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Holds the command's exit status, which stays -1 until run_capture sets it, and its combined
// output.
struct Shell {
    int status = -1;
    std::string out;
};

Shell shell(const std::string& cmd) {
    Shell r;
    // Merging stderr into out lets the tools' error text show up in failure messages.
    r.out = kdtest::run_capture(cmd + " 2>&1", &r.status);
    return r;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Writes an archive at `path` through `fill` and finishes it.
void write_archive(const fs::path& path, const std::function<void(kd::ZipWriter&)>& fill) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        // The inner scope ends the writer's life before the descriptor is closed.
        kd::ZipWriter zip(fd);
        fill(zip);
        auto done = zip.finish();
        EXPECT_TRUE(done) << done.error();
    }
    ::close(fd);
}

void add_file(kd::ZipWriter& zip, const std::string& name, const std::string& data,
              std::uint64_t hint) {
    // The hint is the expected size, which need not match the data actually written.
    ASSERT_TRUE(zip.begin_file(name, hint));
    // In uneven blocks, as a download delivers them.
    for (std::size_t at = 0; at < data.size(); at += 7000)
        ASSERT_TRUE(zip.write(data.data() + at, std::min<std::size_t>(7000, data.size() - at)));
    ASSERT_TRUE(zip.end_file());
}

TEST(ZipWriter, ArchiveOfFoldersAndFilesReadsBackDated1980) {
    kdtest::TempDir tmp;
    const fs::path zip_path = tmp / "out.zip";
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    std::string binary(300000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_archive(zip_path, [&](kd::ZipWriter& zip) {
        ASSERT_TRUE(zip.add_directory("r"));
        ASSERT_TRUE(zip.add_directory("r/empty"));
        add_file(zip, "r/text.txt", text, text.size());
        add_file(zip, "r/bin", binary, binary.size());
        add_file(zip, "r/zero", "", 0);
        // The hint exceeds 4294967295, the largest 32-bit size, even though only one byte follows.
        add_file(zip, "r/\xc3\xbc.txt", "u", 5'000'000'000ull);  // a ZIP64 header from the start
    });

    Shell tested = shell("unzip -tq " + quoted(zip_path));
    EXPECT_EQ(tested.status, 0) << tested.out;
    EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;
    // zipinfo lists the entries in the order they were written, with directory names ending in a
    // slash.
    EXPECT_EQ(shell("zipinfo -1 " + quoted(zip_path)).out,
              "r/\nr/empty/\nr/text.txt\nr/bin\nr/zero\nr/\xc3\xbc.txt\n");
    Shell listed = shell("zipinfo -T " + quoted(zip_path));
    EXPECT_EQ(listed.status, 0) << listed.out;
    // Only these four entries are checked for the 1980-01-01 00:00:00 timestamp.
    for (const char* name : {"r/", "r/empty/", "r/text.txt", "r/bin"})
        EXPECT_NE(listed.out.find("19800101.000000 " + std::string(name) + "\n"), std::string::npos)
            << listed.out;
    // defN marks an entry stored with deflate compression.
    EXPECT_NE(listed.out.find("defN"), std::string::npos);
    EXPECT_EQ(shell("unzip -p " + quoted(zip_path) + " r/text.txt").out, text);
    EXPECT_EQ(shell("unzip -p " + quoted(zip_path) + " r/bin").out, binary);
}

TEST(ZipWriter, SeventyThousandEntriesGetZip64Records) {
    kdtest::TempDir tmp;
    const fs::path zip_path = tmp / "many.zip";
    // One directory plus 69999 files gives 70000 entries, more than the 65535 that a classic end
    // record's 16-bit count can hold.
    constexpr int kEntries = 70000;
    write_archive(zip_path, [&](kd::ZipWriter& zip) {
        ASSERT_TRUE(zip.add_directory("many"));
        for (int i = 1; i < kEntries; ++i) {
            const std::string data = std::to_string(i);
            add_file(zip, "many/f" + std::to_string(i), data, data.size());
        }
    });
    Shell tested = shell("unzip -tq " + quoted(zip_path));
    // The output is cut to 2000 characters so a failure does not flood the log.
    EXPECT_EQ(tested.status, 0) << tested.out.substr(0, 2000);
    EXPECT_EQ(shell("zipinfo -1 " + quoted(zip_path) + " | wc -l").out,
              std::to_string(kEntries) + "\n");
    EXPECT_EQ(shell("unzip -p " + quoted(zip_path) + " many/f69999").out, "69999");
}

TEST(ZipWriter, EntriesBeyondFourGibibytesGetZip64Offsets) {
    kdtest::TempDir tmp;
    const fs::path zip_path = tmp / "far.zip";
    int fd = ::open(zip_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A sparse gap instead of 4 GiB of data: only the offsets matter.
    ASSERT_EQ(::lseek(fd, 0x100000010LL, SEEK_SET), 0x100000010LL);
    {
        kd::ZipWriter zip(fd);
        ASSERT_TRUE(zip.add_directory("far"));
        add_file(zip, "far/f", "far away", 8);
        ASSERT_TRUE(zip.finish());
    }
    ::close(fd);
    Shell tested = shell("unzip -tq " + quoted(zip_path));
    EXPECT_EQ(tested.status, 0) << tested.out;
    EXPECT_EQ(shell("unzip -p " + quoted(zip_path) + " far/f").out, "far away");
}

TEST(ZipWriter, AFailedWriteIsTheSystemText) {
    // Every write to /dev/full fails with ENOSPC.
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    kd::ZipWriter zip(fd);
    ASSERT_TRUE(zip.add_directory("r"));
    // add_directory succeeds, so the failure first shows up in finish's result.
    auto done = zip.finish();
    ::close(fd);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "No space left on device");
}

}  // namespace
