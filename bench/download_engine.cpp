// The local cost of the download engine (walk, temporary file, ZIP writer, flush, rename)
// over a remote file system that is a local folder, so the network is out of the figures.
// Side by side with the system tools doing the same local work: `cp` + `sync` for one big
// file, `tar -cz` (the same deflate, as one stream) for a folder of small files.
//   build-*/bench/download_engine [--mb N (at most 500)] [--files N] [--runs N]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files/download.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Remote paths are local paths.
class LocalFolderFs : public kd::RemoteFs {
  public:
    // Only the mode and size are carried over. A failure becomes the errno message.
    kd::Result<kd::RemoteAttrs> lstat(const std::string& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return kd::err(std::strerror(errno));
        return kd::RemoteAttrs{static_cast<std::uint32_t>(st.st_mode),
                               static_cast<std::uint64_t>(st.st_size)};
    }
    kd::Result<std::unique_ptr<kd::RemoteDirReader>> open_dir(const std::string& path) override {
        DIR* d = ::opendir(path.c_str());
        if (!d) return kd::err(std::strerror(errno));
        // Dir takes ownership of the DIR handle and closes it in its destructor.
        return std::unique_ptr<kd::RemoteDirReader>(new Dir(d));
    }
    kd::Result<std::unique_ptr<kd::RemoteFileReader>> open_read(const std::string& path) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return kd::err(std::strerror(errno));
        return std::unique_ptr<kd::RemoteFileReader>(new File(fd));
    }

  private:
    struct Dir : kd::RemoteDirReader {
        DIR* d;
        explicit Dir(DIR* dir) : d(dir) {}
        ~Dir() override { ::closedir(d); }
        // Each call returns up to 100 names with empty attributes, including "." and ".." as
        // readdir gives them. An empty optional marks the end of the folder.
        kd::Result<std::optional<std::vector<kd::RemoteDirEntry>>> next_entries() override {
            std::vector<kd::RemoteDirEntry> names;
            while (names.size() < 100) {
                dirent* e = ::readdir(d);
                if (!e) break;
                names.push_back({e->d_name, {}});
            }
            if (names.empty()) return std::optional<std::vector<kd::RemoteDirEntry>>();
            return std::optional(std::move(names));
        }
    };
    struct File : kd::RemoteFileReader {
        int fd;
        explicit File(int f) : fd(f) {}
        ~File() override { ::close(fd); }
        // A plain read: 0 means end of file, and a negative result becomes the errno message.
        kd::Result<std::size_t> read(char* buf, std::size_t n) override {
            ssize_t got = ::read(fd, buf, n);
            if (got < 0) return kd::err(std::strerror(errno));
            return static_cast<std::size_t>(got);
        }
    };
};

// The timer covers only run_sftp_download. Progress reports are just counted, and a failed
// download is printed but its time is still returned.
double engine_run(LocalFolderFs& fs, const fs::path& src, const fs::path& dst) {
    kd::CancelFlag cancel;
    std::size_t reports = 0;
    kd::DownloadRequest req{fs, src.string(), dst, cancel,
                            [&](const kd::DownloadReport&) { ++reports; }};
    const auto t0 = Clock::now();
    auto r = kd::run_sftp_download(req);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) std::fprintf(stderr, "download failed: %s\n", r.error().c_str());
    return s;
}

// The time includes starting the shell. A nonzero status is reported, but the time still counts.
double shell_run(const std::string& cmd) {
    const auto t0 = Clock::now();
    int status = 0;
    kdtest::run_capture(cmd, &status);
    if (status != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void print(const char* what, std::vector<double> ours, std::vector<double> ref,
           const char* ref_name) {
    std::sort(ours.begin(), ours.end());
    std::sort(ref.begin(), ref.end());
    // The medians are the element at size/2 of each sorted copy. Ratio ref/ours above 1 means the
    // engine was faster: a 2.0 s reference against 1.0 s gives 2.00x.
    const double om = ours[ours.size() / 2], rm = ref[ref.size() / 2];
    std::printf(
        "%-28s ours min %.3f s median %.3f s | %s min %.3f s median %.3f s | ratio (ref/ours, "
        "median) %.2fx\n",
        what, ours.front(), om, ref_name, ref.front(), rm, rm / om);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mb = 500, files = 4400;  // 500 MiB: the largest file a download takes
    int runs = 3;
    // Arguments are read in flag-value pairs. An unknown flag is skipped together with the word
    // after it.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--mb")) mb = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--files")) files = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
    }
    kdtest::TempDir tmp;
    const fs::path big = tmp / "big.bin", tree = tmp / "tree";
    // Random bytes, so the copy is of data that does not compress.
    kdtest::run_capture("head -c " + std::to_string(mb) + "M /dev/urandom > '" + big.string() +
                        "'");
    for (std::size_t i = 0; i < files; ++i) {
        // Files go 100 to a folder: file 250 lands in d2, and the default 4400 fill d0 to d43.
        const fs::path dir = tree / ("d" + std::to_string(i / 100));
        fs::create_directories(dir);
        std::string text;
        // Each file is 40 short numbered lines of text, which deflate compresses well.
        for (int line = 0; line < 40; ++line)
            text += "line " + std::to_string(line) + " of file " + std::to_string(i) + "\n";
        FILE* f = std::fopen((dir / ("f" + std::to_string(i) + ".txt")).c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    LocalFolderFs fs;
    std::vector<double> big_ours, big_ref, tree_ours, tree_ref;
    for (int r = 0; r < runs; ++r) {
        big_ours.push_back(engine_run(fs, big, tmp / "big.out"));
        // sync pushes the copy to disk, matching the engine's flush before its rename.
        big_ref.push_back(shell_run("cp '" + big.string() + "' '" + (tmp / "big.cp").string() +
                                    "' && sync '" + (tmp / "big.cp").string() + "'"));
        tree_ours.push_back(engine_run(fs, tree, tmp / "tree.zip"));
        // -C makes the archive's paths start at "tree", like the folder the engine walks.
        tree_ref.push_back(shell_run("tar -czf '" + (tmp / "tree.tgz").string() + "' -C '" +
                                     tmp.path().string() + "' tree && sync '" +
                                     (tmp / "tree.tgz").string() + "'"));
    }
    char label[64];
    std::snprintf(label, sizeof label, "file %zu MiB", mb);
    print(label, big_ours, big_ref, "cp+sync");
    std::snprintf(label, sizeof label, "folder %zu files as ZIP", files);
    print(label, tree_ours, tree_ref, "tar -cz");
    return 0;
}
