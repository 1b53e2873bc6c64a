/*
 * Serves an in-memory tree through the remote file system interface. `nodes` is keyed by full
 * path, and a directory's listing is built from the nodes whose path is one level below it, plus
 * optional fake names. Every operation first calls `on_request`, so a test can edit `nodes`
 * between steps. Each directory or file handle adds one to `open_handles` while it lives, so a
 * test can check that every handle was closed.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/remote_fs.hpp"

namespace kdtest {

// POSIX mode words: file-type bits followed by permission bits.
constexpr std::uint32_t kDir = 0040755;
constexpr std::uint32_t kFile = 0100644;
constexpr std::uint32_t kLink = 0120777;

// A remote tree in memory. Listings come in small batches in name order; `on_request` sees
// every request before it is answered, so a test can change the tree or cancel at any step.
class FakeRemoteFs : public kd::RemoteFs {
  public:
    // One file, directory or link. An error string, when non-empty, makes the matching operation
    // fail with that text.
    struct Node {
        std::uint32_t mode = kFile;  // 0: the reply has no permissions
        std::string data;
        std::optional<std::uint64_t> size;   // reported instead of data.size()
        // Listed as "n0", "n1", … up to count minus one, with no nodes behind them.
        std::size_t generated_names = 0;     // a huge listing without nodes behind it
        std::vector<std::string> odd_names;  // listed without nodes behind them ("../x")
        std::string lstat_error, list_error, open_error, read_error;
    };

    std::map<std::string, Node> nodes;
    std::function<void(const std::string& op, const std::string& path)> on_request;
    int open_handles = 0;
    std::size_t batches_read = 0;
    // Listings carry each entry's attributes, as an SFTP server's do.
    bool listing_attrs = false;

    // `dir` and `link` change only the mode and keep the node's other fields; `file` resets the
    // node first.
    void dir(const std::string& p) { nodes[p].mode = kDir; }
    void file(const std::string& p, std::string data) {
        nodes[p] = Node();
        nodes[p].data = std::move(data);
    }
    void link(const std::string& p) { nodes[p].mode = kLink; }

    // An unknown path gives "No such file" rather than an exception.
    kd::Result<kd::RemoteAttrs> lstat(const std::string& path) override {
        hook("lstat", path);
        auto it = nodes.find(path);
        if (it == nodes.end()) return kd::err("No such file");
        const Node& n = it->second;
        if (!n.lstat_error.empty()) return kd::err(n.lstat_error);
        return attrs_of(n);
    }

    kd::Result<std::unique_ptr<kd::RemoteDirReader>> open_dir(const std::string& path) override {
        hook("opendir", path);
        // `at` throws `std::out_of_range` for a path that is not in `nodes`.
        const Node& n = nodes.at(path);
        if (!n.list_error.empty()) return kd::err(n.list_error);
        // Entries come in a fixed order: "." and "..", then generated names, then odd names, then
        // real children in key order.
        std::vector<kd::RemoteDirEntry> names{{".", {}}, {"..", {}}};
        for (std::size_t i = 0; i < n.generated_names; ++i)
            names.push_back({"n" + std::to_string(i), {}});
        for (const auto& odd : n.odd_names) names.push_back({odd, {}});
        // A node counts as a child only if no further slash follows the parent's prefix. For "/a",
        // the node "/a/b" is listed as "b", but "/a/b/c" is not listed.
        for (const auto& [p, node] : nodes)
            if (p.size() > path.size() && p.starts_with(path + "/") &&
                p.find('/', path.size() + 1) == std::string::npos)
                names.push_back({p.substr(path.size() + 1),
                                 listing_attrs ? attrs_of(node) : kd::RemoteAttrs{}});
        return std::unique_ptr<kd::RemoteDirReader>(new Dir(*this, std::move(names)));
    }

    kd::Result<std::unique_ptr<kd::RemoteFileReader>> open_read(const std::string& path) override {
        hook("open", path);
        const Node& n = nodes.at(path);
        if (!n.open_error.empty()) return kd::err(n.open_error);
        return std::unique_ptr<kd::RemoteFileReader>(new File(*this, path));
    }

  private:
    // Permissions are set only for a non-zero mode. The size is the override if one is given, else
    // the data length.
    static kd::RemoteAttrs attrs_of(const Node& n) {
        kd::RemoteAttrs a;
        if (n.mode) a.permissions = n.mode;
        a.size = n.size.value_or(n.data.size());
        return a;
    }

    void hook(const char* op, const std::string& path) {
        if (on_request) on_request(op, path);
    }

    struct Dir : kd::RemoteDirReader {
        FakeRemoteFs& fs;
        std::vector<kd::RemoteDirEntry> names;
        std::size_t at = 0;
        Dir(FakeRemoteFs& f, std::vector<kd::RemoteDirEntry> n) : fs(f), names(std::move(n)) {
            ++fs.open_handles;
        }
        ~Dir() override { --fs.open_handles; }
        kd::Result<std::optional<std::vector<kd::RemoteDirEntry>>> next_entries() override {
            if (at >= names.size()) return std::optional<std::vector<kd::RemoteDirEntry>>();
            ++fs.batches_read;
            // Batches hold at most 100 entries. For 250 entries the reads give 100, 100 and 50,
            // then nullopt, and `batches_read` counts 3.
            const std::size_t end = std::min(names.size(), at + 100);
            std::vector<kd::RemoteDirEntry> batch(names.begin() + at, names.begin() + end);
            at = end;
            return std::optional(std::move(batch));
        }
    };

    struct File : kd::RemoteFileReader {
        FakeRemoteFs& fs;
        std::string path;
        std::size_t at = 0;
        File(FakeRemoteFs& f, std::string p) : fs(f), path(std::move(p)) { ++fs.open_handles; }
        ~File() override { --fs.open_handles; }
        kd::Result<std::size_t> read(char* buf, std::size_t n) override {
            fs.hook("read", path);
            const Node& node = fs.nodes.at(path);
            // The read error applies only once some bytes are read, so the first read succeeds and
            // a later one fails mid-file.
            if (!node.read_error.empty() && at > 0) return kd::err(node.read_error);
            // The node is looked up on every read, so data changed by the hook shows in later
            // reads. At the end, a read returns 0.
            n = std::min(n, node.data.size() - at);
            node.data.copy(buf, n, at);
            at += n;
            return n;
        }
    };
};

}  // namespace kdtest
