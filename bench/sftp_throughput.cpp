// SFTP throughput of our client against OpenSSH's sftp and the raw channel (ssh cat, also with
// the cipher our connection negotiated, which is printed), the upload and download commands
// (the largest file they take, and a folder of small files as one ZIP against `sftp -r`), a
// large listing against `sftp ls -l`, server-side copies
// (`sftp_copy`) of the big file and of the folder of small files against OpenSSH sftp fetching
// and sending back, `sftp_delete` of that folder against `ssh rm -r`, and keystroke echo on the
// same connection while a download runs. Side by side against one loopback sshd. Needs root
// (the sshd fixture).
// `--only download` runs just the download command against `ssh -c <cipher> cat`, with what
// bounds it: the disk's own floor (dd with an fsync into the same folder), our read of the file
// into memory (no disk) and OpenSSH sftp's get to /dev/null, alternating, for quick comparisons.
//   build-*/bench/sftp_throughput [--mb N] [--runs N] [--files N] [--small N] [--keys N]
//                                 [--only download|memory|lanes|split|exec|blocking]
#include <libssh/libssh.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.hpp"
#include "commands/app.hpp"
#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "files/download.hpp"
#include "files/sftp_ops.hpp"
#include "openssh_client.hpp"
#include "sftp/sftp_channel.hpp"
#include "sftp/sftp_open.hpp"
#include "sftp/sftp_stream.hpp"
#include "ssh/ssh_manager.hpp"
#include "ssh/ssh_reactor.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kd::Json;
using kdbench::ssh_opts;
using kdbench::stats;
using kdbench::Stats;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// OpenSSH sftp running one batch of commands; seconds.
double openssh_sftp(const kdtest::SshdFixture& s, const std::string& batch) {
    // The batch is written to the same file in the fixture's folder on every call, replacing the
    // previous batch.
    std::string file = (s.dir() / "batch").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before sftp reads it.
    std::ofstream(file) << batch;
    std::string line = "sftp " + ssh_opts(s) + "-P " + std::to_string(s.port()) + " -b '" + file +
                       "' " + s.user() + "@" + s.host() + " > /dev/null";
    // The clock covers the whole process, connection setup included; callers subtract the time of
    // a trivial "pwd" batch so that mostly the transfer itself remains.
    auto t0 = Clock::now();
    int rc = std::system(line.c_str());
    // A failing run is only reported, not fatal, so its time still enters the results.
    if (rc != 0) std::fprintf(stderr, "sftp exited with %d\n", rc);
    return secs(Clock::now() - t0);
}

// `options` (ending in a space) go before the others, e.g. "-c <cipher> ".
double openssh_ssh(const kdtest::SshdFixture& s, const std::string& command,
                   const std::string& options = "") {
    // Output goes to /dev/null so the transferred bytes are thrown away, and stdin comes from
    // /dev/null so ssh never waits on the terminal; the command sits inside single quotes, so it
    // must not contain one itself.
    std::string line = "ssh " + options + ssh_opts(s) + "-p " + std::to_string(s.port()) + " " +
                       s.user() + "@" + s.host() + " '" + command + "' > /dev/null < /dev/null";
    // Connection setup is part of this figure too; callers subtract the time of running `true`
    // with the same options.
    auto t0 = Clock::now();
    int rc = std::system(line.c_str());
    if (rc != 0) std::fprintf(stderr, "ssh exited with %d\n", rc);
    return secs(Clock::now() - t0);
}

// The fixture's folders, removed before the bench leaves on any path: it ends with _Exit, which
// runs no destructors, and each run leaves a server folder of the size of what it moved.
std::optional<kdtest::SshdFixture> g_sshd;
std::optional<kdtest::TempDir> g_home;

// Resets the temp home, then the fixture, so their destructors remove the folders, and flushes
// stdout by hand because _Exit flushes no stdio buffers.
[[noreturn]] void leave(int code) {
    g_home.reset();
    g_sshd.reset();
    std::fflush(stdout);
    std::_Exit(code);
}

// Every failed expectation ends the bench with status 1 through leave, so the fixture folders are
// removed on this path too.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what.c_str());
        leave(1);
    }
}

// `cat path` over an exec channel of the connection our commands use, read on its reactor as
// the SFTP channel reads (one read that opens the whole window once half of it was taken) into
// nowhere: what any reader through libssh and our reactor can reach. Seconds.
class CatReader : public kd::ReactorClient {
  public:
    // The buffer holds one whole channel window, the largest amount any read below asks for.
    CatReader(kd::SshChannelPtr ch, std::string command)
        : ch_(std::move(ch)), command_(std::move(command)), buf_(kd::SFTP_CHANNEL_WINDOW) {}

    // A state machine of three steps (open the session, request the exec, read); SSH_AGAIN in
    // either of the first two returns to the reactor, and the next call resumes at the same step
    // because state_ has not advanced.
    bool pump(kd::SshReactor& r) override {
        ssh_channel ch = ch_.get();
        if (state_ == 0) {
            int rc = ssh_channel_open_session(ch);
            if (rc == SSH_AGAIN) return true;
            if (rc != SSH_OK) return done(r, false);
            state_ = 1;
        }
        if (state_ == 1) {
            int rc = ssh_channel_request_exec(ch, command_.c_str());
            if (rc == SSH_AGAIN) return true;
            if (rc != SSH_OK) return done(r, false);
            state_ = 2;
        }
        // Bytes the reactor has taken off the socket so far; comparing this counter before and
        // after tells whether a zero read means nothing new arrived.
        const std::uint64_t start = r.socket_bytes_in();
        std::uint64_t seen = start;
        // One call reads at most SFTP_TURN_READ_BYTES, so other clients on the same reactor get
        // their turn.
        for (std::size_t got = 0; got < kd::SFTP_TURN_READ_BYTES;) {
            int n;
            // While less than half the window has been taken since it was last reopened, small
            // nonblocking reads are used; past half, a single full-window read reopens the whole
            // window at once. Since taken_ starts at the full window, the very first read takes
            // the second branch.
            if (taken_ < kd::SFTP_CHANNEL_WINDOW / 2) {
                n = ssh_channel_read_nonblocking(ch, buf_.data(), kd::SFTP_TURN_READ_BYTES, 0);
            } else {
                // Polling first means the read below runs only when data is already queued, so it
                // returns at once instead of blocking the reactor thread; a successful read resets
                // taken_ to zero.
                n = ssh_channel_poll(ch, 0);
                if (n > 0) n = ssh_channel_read(ch, buf_.data(), kd::SFTP_CHANNEL_WINDOW, 0);
                if (n > 0) taken_ = 0;
            }
            // Any read error closes the channel and reports failure to the waiter.
            if (n == SSH_ERROR) return done(r, false);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                taken_ += static_cast<std::uint32_t>(n);
                bytes_ += static_cast<std::uint64_t>(n);
                continue;
            }
            // A negative result other than SSH_ERROR ends this turn, as does a zero read with no
            // new socket bytes since the last try; if the socket did take bytes, the loop tries
            // again because they may hold data for this channel.
            if (n < 0 || r.socket_bytes_in() == seen) break;
            seen = r.socket_bytes_in();
        }
        // Reading the socket may have taken packets that no poll reports again.
        if (r.socket_bytes_in() != start) r.wake();
        // EOF is checked only after reading, so the last data is counted before done reports
        // success.
        if (ssh_channel_is_eof(ch)) return done(r, true);
        return true;
    }
    // A lost connection fails the wait without closing the channel; if done already ran, finish
    // leaves the first outcome in place.
    void connection_lost(kd::SshReactor&) override { finish(false); }

    // Blocks the calling thread, never the reactor, until done or connection_lost has run; the
    // byte count is returned only on success.
    std::optional<std::uint64_t> wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return finished_; });
        return ok_ ? std::optional<std::uint64_t>(bytes_) : std::nullopt;
    }

  private:
    // Runs on the reactor thread: closes and drops the channel, then wakes the waiter; returning
    // false ends pumping of this client.
    bool done(kd::SshReactor& r, bool ok) {
        ssh_channel_close(ch_.get());
        r.wake();  // the close may have read other channels' packets off the socket
        ch_.reset();
        finish(ok);
        return false;
    }
    // The finished_ flag makes the first outcome win, so a connection loss after done, or the
    // reverse, changes nothing.
    void finish(bool ok) {
        std::lock_guard lk(mu_);
        if (finished_) return;
        finished_ = true;
        ok_ = ok;
        cv_.notify_all();
    }

    kd::SshChannelPtr ch_;
    std::string command_;
    std::vector<char> buf_;
    int state_ = 0;
    // Starting at a full window sends the first read down the poll-then-full-read branch.
    std::uint32_t taken_ = kd::SFTP_CHANNEL_WINDOW;
    std::uint64_t bytes_ = 0;
    // mu_ and cv_ guard finished_ and ok_, which the reactor thread sets and wait's caller reads;
    // bytes_ is only written before finish takes the lock, so wait reads a settled count.
    std::mutex mu_;
    std::condition_variable cv_;
    bool finished_ = false, ok_ = false;
};

// Times an exec `cat` on the connection the commands use, from channel creation to EOF; the byte
// count must match expect, so a short read cannot pass as a fast one.
double reactor_cat(kd::SshReactor& reactor, const std::string& path, std::uint64_t expect) {
    std::shared_ptr<CatReader> reader;
    auto t0 = Clock::now();
    // Channel creation and registration run on the reactor thread through call with a ten-second
    // deadline; a null reactor yields false, and `reader` is filled inside the lambda and used
    // after call returns.
    auto added = reactor.call<bool>(
        [&](kd::SshReactor* r) {
            if (!r) return false;
            kd::SshChannelPtr ch(ssh_channel_new(r->session()));
            if (!ch) return false;
            reader = std::make_shared<CatReader>(std::move(ch), "cat '" + path + "'");
            r->add_client(reader);
            return true;
        },
        Clock::now() + std::chrono::seconds(10));
    // A missed deadline, a null reactor and a failed channel creation all end the bench here.
    check(added && *added, "exec channel not opened");
    auto n = reader->wait();
    double t = secs(Clock::now() - t0);
    check(n && *n == expect,
          "cat over our connection read " + (n ? std::to_string(*n) : "nothing"));
    return t;
}

// The same over a libssh session of its own, blocking, one thread, no reactor: libssh's own
// ceiling. Connects once; each call times one `cat`.
class BlockingSession {
  public:
    // Connects with the negotiated cipher in both directions, ignores the user's ssh config and
    // uses /dev/null as the known-hosts file, then authenticates with the fixture's key.
    BlockingSession(const kdtest::SshdFixture& s, const std::string& cipher) : s_(ssh_new()) {
        int port = s.port();
        int no = 0;
        ssh_options_set(s_.get(), SSH_OPTIONS_HOST, s.host().c_str());
        ssh_options_set(s_.get(), SSH_OPTIONS_PORT, &port);
        ssh_options_set(s_.get(), SSH_OPTIONS_USER, s.user().c_str());
        ssh_options_set(s_.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
        ssh_options_set(s_.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
        ssh_options_set(s_.get(), SSH_OPTIONS_CIPHERS_C_S, cipher.c_str());
        ssh_options_set(s_.get(), SSH_OPTIONS_CIPHERS_S_C, cipher.c_str());
        check(ssh_connect(s_.get()) == SSH_OK, "blocking libssh connect failed");
        ssh_key key = nullptr;
        check(ssh_pki_import_privkey_file(s.key_path().c_str(), nullptr, nullptr, nullptr, &key) ==
                  SSH_OK,
              "key import failed");
        // Gives the imported key to an owner for the rest of the constructor, so the
        // authentication below still has it.
        kd::SshKeyPtr owned(key);
        check(ssh_userauth_publickey(s_.get(), nullptr, key) == SSH_AUTH_SUCCESS,
              "blocking libssh authentication failed");
    }
    ~BlockingSession() { ssh_disconnect(s_.get()); }

    // The timing includes opening the channel and the exec request, as in reactor_cat, so the two
    // figures compare the same work.
    double cat(const std::string& path, std::uint64_t expect) {
        std::vector<char> buf(kd::SFTP_CHANNEL_WINDOW);
        auto t0 = Clock::now();
        kd::SshChannelPtr ch(ssh_channel_new(s_.get()));
        check(ch && ssh_channel_open_session(ch.get()) == SSH_OK &&
                  ssh_channel_request_exec(ch.get(), ("cat '" + path + "'").c_str()) == SSH_OK,
              "blocking exec failed");
        std::uint64_t total = 0;
        // Blocking reads of up to one window each; zero marks end of file and a negative value
        // ends the bench.
        for (;;) {
            int n =
                ssh_channel_read(ch.get(), buf.data(), static_cast<std::uint32_t>(buf.size()), 0);
            check(n >= 0, "blocking read failed");
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
        }
        double t = secs(Clock::now() - t0);
        // The channel is closed after the clock stops, so teardown is not counted.
        ssh_channel_close(ch.get());
        check(total == expect, "blocking cat read " + std::to_string(total));
        return t;
    }

  private:
    kd::SshSessionPtr s_;
};

// Reads the whole file through our SFTP stream into a consumer that discards each chunk and keeps
// going, so no disk is involved; the returned count must equal expect.
double our_read(kd::SftpClient& c, const std::string& path, std::uint64_t expect) {
    auto t0 = Clock::now();
    auto n = kd::read_stream(c, path, [](std::string_view) { return true; });
    double t = secs(Clock::now() - t0);
    check(n && *n == expect, "read failed: " + (n ? std::to_string(*n) : n.error().text));
    return t;
}

// A second SFTP channel on the connection, as the tab's own is opened.
std::shared_ptr<kd::SftpClient> second_channel(kd::SshReactor& reactor) {
    // One deadline covers starting the channel, waiting for its stream and the SFTP init, so all
    // three together get ten seconds.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    auto made = reactor.call<std::shared_ptr<kd::SftpClient>>(
        [](kd::SshReactor* r) { return r ? kd::start_sftp_channel(*r) : nullptr; }, deadline);
    check(made && *made, "second channel not started");
    auto ready = (*made)->wait_stream(deadline);
    check(ready && *ready && (*made)->init(deadline), "second channel not opened");
    return *made;
}

// [from, to) of the file read through `c`; the bytes read.
std::uint64_t read_range(kd::SftpClient& c, const std::string& path, std::uint64_t from,
                         std::uint64_t to) {
    // Each call opens its own handle, so the two halves in split_read share none; next is asked
    // for at most the whole range per block.
    auto h = c.open(path, kd::sftp_open::READ);
    check(bool(h), "open failed");
    std::uint64_t total = 0;
    {
        kd::SftpFileReader reader(c, *h, from, 0, to);
        for (;;) {
            auto block = reader.next(to - from);
            check(bool(block), "read failed");
            // A present but empty block marks the end of the range.
            if (!*block) break;
            total += (*block)->size();
        }
    }
    // The reader's scope has closed by now, so it no longer uses the handle when it is released.
    c.release(*h);
    return total;
}

// The file in order over the tab's channel and a read lane, as a large download reads it.
double laned_read(kd::SftpClient& c, const std::string& path, std::uint64_t n) {
    // The timing includes opening the lane and both handles, as a download pays for them too.
    auto t0 = Clock::now();
    auto lane = c.open_read_lane();
    check(bool(lane), "no read lane");
    auto h = c.open(path, kd::sftp_open::READ);
    auto g = lane->open(path, kd::sftp_open::READ);
    // When the tab channel's open fails, a stat on that same channel and the lane's result are
    // printed with the stat's time before check ends the run, to show whether the channel still
    // answers.
    if (!h) {
        auto t1 = Clock::now();
        auto st = c.stat(path);
        std::fprintf(stderr, "after the failed open: stat %s in %.3f s; lane open %s\n",
                     st ? "ok" : st.error().text.c_str(), secs(Clock::now() - t1),
                     g ? "ok" : g.error().text.c_str());
    }
    // The message names the open that failed: the lane's error when the tab's handle exists,
    // otherwise the tab channel's.
    check(h && g, "open failed: " + (h ? g.error().text : "tab's channel: " + h.error().text));
    std::uint64_t total = 0;
    {
        kd::SftpFileReader reader(c, *h, 0, 0, n);
        // The reader draws blocks over both the tab channel and the lane; the loop counts them
        // until an empty block ends the file.
        reader.add_lane(*lane, *g);
        for (;;) {
            auto block = reader.next();
            check(bool(block), "read failed");
            if (!*block) break;
            total += (*block)->size();
        }
    }
    c.release(*h);
    lane->close();
    double t = secs(Clock::now() - t0);
    // The total must equal the file size, so a dropped or repeated block fails the run.
    check(total == n, "laned read got " + std::to_string(total));
    return t;
}

// Halves of the file over two channels at once.
double split_read(kd::SftpClient& a, kd::SftpClient& b, const std::string& path, std::uint64_t n) {
    // For odd n the second half takes the extra byte: n = 5 reads [0, 2) over a and [2, 5) over b.
    // The second range runs on its own thread while this one reads the first.
    auto t0 = Clock::now();
    std::uint64_t second = 0;
    std::thread other([&] { second = read_range(b, path, n / 2, n); });
    std::uint64_t first = read_range(a, path, 0, n / 2);
    other.join();
    double t = secs(Clock::now() - t0);
    check(first + second == n, "split read got " + std::to_string(first + second));
    return t;
}

// The source lambda returns the next fread chunk of up to 256 KiB on each call, and an empty view
// once the file is exhausted.
double our_write(kd::SftpClient& c, const std::string& local, const std::string& remote) {
    auto t0 = Clock::now();
    auto h = c.open(remote, kd::sftp_open::WRITE | kd::sftp_open::CREATE | kd::sftp_open::TRUNCATE);
    check(bool(h), "open for writing failed");
    std::FILE* in = std::fopen(local.c_str(), "rb");
    std::vector<char> buf(256 * 1024);
    auto n = kd::write_stream(c, *h, [&]() -> kd::SftpResult<std::string_view> {
        std::size_t got = std::fread(buf.data(), 1, buf.size(), in);
        return std::string_view(buf.data(), got);
    });
    std::fclose(in);
    // The handle is closed only when the stream succeeded, because && stops at the first false
    // value; both must succeed.
    check(bool(n) && bool(c.close(*h)), "write failed");
    return secs(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    long mb = 1024;
    int runs = 3, files = 10000, keys = 100, small = 4400;
    std::string only;
    // Arguments are read in pairs; unknown flags are skipped, and a last flag with no value is
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--mb") mb = std::atol(argv[i + 1]);
        if (a == "--runs") runs = std::atoi(argv[i + 1]);
        if (a == "--files") files = std::atoi(argv[i + 1]);
        if (a == "--keys") keys = std::atoi(argv[i + 1]);
        if (a == "--small") small = std::atoi(argv[i + 1]);
        if (a == "--only") only = argv[i + 1];
    }
    // The single-path modes need no listing and no small files, so one of each is made, and the
    // big file is capped at the commands' limit, which MAX_DOWNLOAD_BYTES >> 20 expresses in MiB.
    if (!only.empty()) {
        files = small = 1;
        mb = std::min(mb, static_cast<long>(kd::MAX_DOWNLOAD_BYTES >> 20));
    }
    // With SIGPIPE ignored, writing to a closed pipe or socket returns an error instead of killing
    // the bench.
    signal(SIGPIPE, SIG_IGN);
    auto& sshd = g_sshd.emplace();
    auto& home = g_home.emplace();
    // MiB to bytes: the default of 1024 gives 1073741824.
    const std::uint64_t bytes = static_cast<std::uint64_t>(mb) << 20;

    // The process id in the folder name keeps runs of different processes apart in the server
    // user's home.
    std::string work = sshd.user_home() + "/kd-bench-" + std::to_string(getpid());
    std::string file = work + "/big.bin", listing = work + "/many", smalls = work + "/small";
    // The commands take files up to 500 MiB.
    const std::uint64_t cmd_bytes = std::min<std::uint64_t>(bytes, kd::MAX_DOWNLOAD_BYTES);
    std::string cmd_file = work + "/cmd.bin";
    // One shell line builds the data: the random big file, `files` empty files named file-00001
    // onward, cmd.bin as the first cmd_bytes of the big file, and small * 2048 random bytes split
    // into `small` files of 2 KiB (4400 by default, 9011200 bytes); everything is then handed to
    // the fixture user.
    kdtest::run_capture(
        "mkdir -p '" + listing + "' && head -c " + std::to_string(bytes) + " /dev/urandom > '" +
        file + "' && cd '" + listing + "' && seq -f 'file-%05g' 1 " + std::to_string(files) +
        " | xargs touch && head -c " + std::to_string(cmd_bytes) + " '" + file + "' > '" +
        cmd_file + "' && mkdir '" + smalls + "' && cd '" + smalls + "' && head -c " +
        std::to_string(small * 2048) + " /dev/urandom | split -b 2048 -a 5 - f && chown -R " +
        sshd.user() + ": '" + work + "'");

    // The bench app gets its home inside the temp folder and the tab id "bench", which every
    // dispatcher call and lookup below uses.
    kdbench::BenchApp b(sshd, home / ".keldarion", "bench");
    auto& d = *b.d;
    check(bool(d.call("sftp_open", {{"tabId", "bench"}})), "sftp_open");
    auto client = kd::get_sftp_client(*b.app->sftp, "bench");
    check(bool(client), "no session");
    kd::SftpClient& c = **client;

    // The cipher our connection negotiated; the raw channel is also measured with it.
    std::string cipher;
    // Asks the reactor thread for the inbound cipher's name; any failure leaves cipher empty, and
    // the check below ends the run.
    if (auto h = b.app->ssh->get_connection_handle("bench")) {
        auto got = h->reactor().call<std::string>(
            [](kd::SshReactor* r) {
                const char* name = r ? ssh_get_cipher_in(r->session()) : nullptr;
                return std::string(name ? name : "");
            },
            Clock::now() + std::chrono::seconds(10));
        if (got) cipher = *got;
    }
    check(!cipher.empty(), "no cipher negotiated");
    // Ends in a space, as openssh_ssh expects of its options.
    const std::string same_cipher = "-c " + cipher + " ";

    // One path alone, `runs` times: for perf and strace.
    if (only == "memory" || only == "exec" || only == "blocking" || only == "split" ||
        only == "lanes") {
        // Every single-path mode reads the same capped length, so their times compare directly.
        const std::uint64_t n = std::min<std::uint64_t>(bytes, kd::MAX_DOWNLOAD_BYTES);
        auto conn = b.app->ssh->get_connection_handle("bench");
        check(bool(conn), "no connection");
        std::optional<BlockingSession> blocking;
        // Only the mode that uses the extra session or channel pays for setting it up.
        if (only == "blocking") blocking.emplace(sshd, cipher);
        std::shared_ptr<kd::SftpClient> c2;
        if (only == "split") c2 = second_channel(conn->reactor());
        for (int i = 0; i < runs; ++i) {
            // The last branch is "blocking", the only mode the condition above leaves.
            double t = only == "memory"  ? our_read(c, file, n)
                       : only == "exec"  ? reactor_cat(conn->reactor(), file, n)
                       : only == "split" ? split_read(c, *c2, file, n)
                       : only == "lanes" ? laned_read(c, file, n)
                                         : blocking->cat(file, n);
            std::printf("%s %.3f s\n", only.c_str(), t);
        }
        // Cleanup runs in this order: server folder, disconnect, wait for the runtime to settle,
        // then leave removes the fixture.
        kdtest::run_capture("rm -rf '" + work + "'");
        d.call("disconnect_ssh", {{"tabId", "bench"}});
        b.rt.wait_idle();
        leave(0);
    }

    if (only == "download") {
        const std::uint64_t n = std::min<std::uint64_t>(bytes, kd::MAX_DOWNLOAD_BYTES);
        std::string down = (sshd.dir() / "down.bin").string();
        std::string floor_file = (sshd.dir() / "dd.bin").string();
        // Connection costs are measured once here and subtracted from every OpenSSH run in the
        // loop.
        double overhead = openssh_ssh(sshd, "true", same_cipher);
        double sftp_overhead = openssh_sftp(sshd, "pwd\n");
        std::vector<double> ours, cat, floor, memory, sftp_get, exec_ours, exec_blocking;
        auto conn = b.app->ssh->get_connection_handle("bench");
        check(bool(conn), "no connection");
        // The blocking session connects once before the loop, so each round times only its `cat`.
        BlockingSession blocking(sshd, cipher);
        // Within a round every path runs back to back, so a change in the machine's load weighs on
        // all of them.
        for (int i = 0; i < runs; ++i) {
            exec_ours.push_back(reactor_cat(conn->reactor(), file, n));
            exec_blocking.push_back(blocking.cat(file, n));
            memory.push_back(our_read(c, file, n));
            sftp_get.push_back(openssh_sftp(sshd, "get " + file + " /dev/null\n") - sftp_overhead);
            auto t0 = Clock::now();
            auto r = d.call("sftp_download",
                            {{"tabId", "bench"}, {"remotePath", file}, {"localPath", down}});
            ours.push_back(secs(Clock::now() - t0));
            check(bool(r), "sftp_download failed");
            cat.push_back(openssh_ssh(sshd, "cat " + file, same_cipher) - overhead);
            t0 = Clock::now();
            // Writes n MiB of zeros with an fsync at the end, in the same folder as the download's
            // target: the time for that much data to reach disk, a floor for a download that ends
            // on disk. A 500 MiB file gives count=500.
            kdtest::run_capture("dd if=/dev/zero of='" + floor_file + "' bs=1M count=" +
                                std::to_string(n >> 20) + " conv=fsync status=none");
            floor.push_back(secs(Clock::now() - t0));
            // Both files are removed so every round starts with the same free space.
            kdtest::run_capture("rm -f '" + floor_file + "' '" + down + "'");
            // Each ratio is the ssh cat time over the other time, so a value above 1 means the
            // other path was faster than ssh cat.
            std::printf(
                "round %d  sftp_download %.3f s | ssh -c %s cat %.3f s | ratio %.2f | dd "
                "conv=fsync %.3f s | read into memory %.3f s | sftp get to /dev/null %.3f s | "
                "cat over our connection %.3f s, ratio %.2f | cat over blocking libssh %.3f s, "
                "ratio %.2f | load %.1f\n",
                i + 1, ours.back(), cipher.c_str(), cat.back(), cat.back() / ours.back(),
                floor.back(), memory.back(), sftp_get.back(), exec_ours.back(),
                cat.back() / exec_ours.back(), exec_blocking.back(),
                cat.back() / exec_blocking.back(), [] {
                    // Load average over one minute, or -1 when getloadavg fails.
                    double l[1] = {0};
                    return getloadavg(l, 1) == 1 ? l[0] : -1;
                }());
        }
        // Each Stats gives min, median and max of one path's times across the rounds.
        Stats o = stats(ours), t = stats(cat), f = stats(floor), m = stats(memory),
              g = stats(sftp_get);
        std::printf(
            "%llu MiB: sftp_download %.3f/%.3f/%.3f s | ssh -c cat %.3f/%.3f/%.3f s | ratio "
            "(median) %.2f | disk floor dd conv=fsync %.3f/%.3f/%.3f s | read into memory "
            "%.3f/%.3f/%.3f s, ratio to ssh -c cat (median) %.2f | sftp get to /dev/null "
            "%.3f/%.3f/%.3f s, ratio to ssh -c cat (median) %.2f (min/median/max)\n",
            static_cast<unsigned long long>(n >> 20), o.min, o.median, o.max, t.min, t.median,
            t.max, t.median / o.median, f.min, f.median, f.max, m.min, m.median, m.max,
            t.median / m.median, g.min, g.median, g.max, t.median / g.median);
        Stats eo = stats(exec_ours), eb = stats(exec_blocking);
        std::printf(
            "transport ceiling: cat over our connection's reactor %.3f/%.3f/%.3f s, ratio to ssh "
            "-c cat (median) %.2f | cat over a blocking libssh session %.3f/%.3f/%.3f s, ratio "
            "to ssh -c cat (median) %.2f (min/median/max)\n",
            eo.min, eo.median, eo.max, t.median / eo.median, eb.min, eb.median, eb.max,
            t.median / eb.median);
        kdtest::run_capture("rm -rf '" + work + "'");
        d.call("disconnect_ssh", {{"tabId", "bench"}});
        b.rt.wait_idle();
        leave(0);
    }

    // One overhead for each form of OpenSSH call below: sftp, plain ssh and ssh with the same
    // cipher.
    double sftp_overhead = openssh_sftp(sshd, "pwd\n");
    double ssh_overhead = openssh_ssh(sshd, "true");
    double ssh_c_overhead = openssh_ssh(sshd, "true", same_cipher);
    std::printf(
        "%ld MiB file, %d runs; our cipher %s; OpenSSH connect overhead subtracted: sftp %.3f s, "
        "ssh %.3f s, ssh -c %.3f s\n",
        mb, runs, cipher.c_str(), sftp_overhead, ssh_overhead, ssh_c_overhead);

    std::vector<double> r_ours, r_sftp, r_cat, r_cat_c, w_ours, w_sftp;
    std::string local = (sshd.dir() / "local.bin").string();
    // A local copy of the big file is the source of both uploads, so both read the same bytes from
    // the same disk.
    kdtest::run_capture("cp '" + file + "' '" + local + "'");
    for (int i = 0; i < runs; ++i) {
        r_ours.push_back(our_read(c, file, bytes));
        r_sftp.push_back(openssh_sftp(sshd, "get " + file + " /dev/null\n") - sftp_overhead);
        r_cat.push_back(openssh_ssh(sshd, "cat " + file) - ssh_overhead);
        r_cat_c.push_back(openssh_ssh(sshd, "cat " + file, same_cipher) - ssh_c_overhead);
        w_ours.push_back(our_write(c, local, work + "/up-ours.bin"));
        w_sftp.push_back(openssh_sftp(sshd, "put " + local + " " + work + "/up-sftp.bin\n") -
                         sftp_overhead);
    }
    // Decimal megabytes per second: 1 GiB in 2 s gives 536.9 MB/s.
    auto mbps = [&](double t) { return static_cast<double>(bytes) / t / 1e6; };
    // Rates run slowest/median/fastest, so the slowest rate comes from the largest time; the ratio
    // is their median time over ours, above 1 meaning ours is faster.
    auto row = [&](const char* what, const std::vector<double>& ours,
                   const std::vector<double>& theirs, const char* who) {
        Stats o = stats(ours), t = stats(theirs);
        std::printf(
            "%-6s ours %7.1f/%7.1f/%7.1f MB/s | %-10s %7.1f/%7.1f/%7.1f MB/s (slowest/median/"
            "fastest) | ratio (median) %.2f\n",
            what, mbps(o.max), mbps(o.median), mbps(o.min), who, mbps(t.max), mbps(t.median),
            mbps(t.min), t.median / o.median);
    };
    row("read", r_ours, r_sftp, "sftp get");
    row("read", r_ours, r_cat, "ssh cat");
    row("read", r_ours, r_cat_c, "ssh -c cat");
    row("write", w_ours, w_sftp, "sftp put");

    std::vector<double> l_ours, l_sftp;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        auto l = kd::list_remote_dir(c, listing);
        l_ours.push_back(secs(Clock::now() - t0));
        // The listing folder holds only the touched files, so the entry count must equal `files`.
        check(l && l->size() == static_cast<std::size_t>(files), "listing failed");
        l_sftp.push_back(openssh_sftp(sshd, "ls -l " + listing + "\n") - sftp_overhead);
    }
    std::printf(
        "listing of %d entries: ours median %.3f s | sftp ls -l median %.3f s | ratio %.2f\n",
        files, stats(l_ours).median, stats(l_sftp).median,
        stats(l_sftp).median / stats(l_ours).median);

    // The commands, their events going to the bench's sink.
    std::string local_cmd = (sshd.dir() / "cmd.bin").string();
    std::string down = (sshd.dir() / "down.bin").string();
    std::string zip = (sshd.dir() / "small.zip").string();
    std::string small_dir = (sshd.dir() / "small").string();
    // A local copy of cmd.bin is the upload source, kept within the commands' size limit.
    kdtest::run_capture("cp '" + cmd_file + "' '" + local_cmd + "'");
    // Runs one dispatcher command and times it; a failure ends the bench with the command's error
    // text.
    auto timed = [&](const char* cmd, Json args) {
        auto t0 = Clock::now();
        auto r = d.call(cmd, args);
        double t = secs(Clock::now() - t0);
        check(bool(r), std::string(cmd) + " failed: " + (r ? "" : r.error()));
        return t;
    };
    std::vector<double> up_cmd, up_sftp, down_cmd, down_sftp, down_cat_c, small_cmd, small_sftp;
    for (int i = 0; i < runs; ++i) {
        up_cmd.push_back(timed(
            "sftp_upload",
            {{"tabId", "bench"}, {"localPath", local_cmd}, {"remotePath", work + "/up-cmd.bin"}}));
        up_sftp.push_back(openssh_sftp(sshd, "put " + local_cmd + " " + work + "/up-sftp.bin\n") -
                          sftp_overhead);
        down_cmd.push_back(timed(
            "sftp_download", {{"tabId", "bench"}, {"remotePath", cmd_file}, {"localPath", down}}));
        down_sftp.push_back(openssh_sftp(sshd, "get " + cmd_file + " " + down + "\n") -
                            sftp_overhead);
        down_cat_c.push_back(openssh_ssh(sshd, "cat " + cmd_file, same_cipher) - ssh_c_overhead);
        // The folder download writes one ZIP; the local folder is then removed so that get -r
        // builds a fresh tree every round.
        small_cmd.push_back(timed(
            "sftp_download", {{"tabId", "bench"}, {"remotePath", smalls}, {"localPath", zip}}));
        kdtest::run_capture("rm -rf '" + small_dir + "'");
        small_sftp.push_back(openssh_sftp(sshd, "get -r " + smalls + " " + small_dir + "\n") -
                             sftp_overhead);
    }
    // Prints times rather than rates, as the commands' sizes differ; the ratio is their median
    // over ours.
    auto cmd_row = [&](const char* what, const std::vector<double>& ours,
                       const std::vector<double>& theirs, const char* who) {
        Stats o = stats(ours), t = stats(theirs);
        std::printf(
            "%-28s ours %.3f/%.3f/%.3f s | %-10s %.3f/%.3f/%.3f s (min/median/max) | ratio "
            "(median) %.2f\n",
            what, o.min, o.median, o.max, who, t.min, t.median, t.max, t.median / o.median);
    };
    // The number of transfer events the bench's sink has received across all the command runs.
    std::printf("commands, %llu MiB file and %d files of 2 KiB; %zu transfer events\n",
                static_cast<unsigned long long>(cmd_bytes >> 20), small, b.sink.transfer_events());
    cmd_row("sftp_upload", up_cmd, up_sftp, "sftp put");
    cmd_row("sftp_download", down_cmd, down_sftp, "sftp get");
    cmd_row("sftp_download", down_cmd, down_cat_c, "ssh -c cat");
    cmd_row("sftp_download folder (ZIP)", small_cmd, small_sftp, "sftp -r");

    // Copies on the server. OpenSSH sftp has no server-side copy: it fetches to a local folder
    // and sends back, which is what a client without one does.
    std::string ours_to = work + "/copy-ours", theirs_to = work + "/copy-sftp";
    std::string via = (sshd.dir() / "via").string();
    // Empties a server folder and gives it to the fixture user, so the copies and puts below can
    // write into it.
    auto fresh = [&](const std::string& p) {
        kdtest::run_capture("rm -rf '" + p + "' && mkdir -p '" + p + "' && chown " + sshd.user() +
                            ": '" + p + "'");
    };
    fresh(ours_to);
    fresh(theirs_to);
    std::vector<double> cf_ours, cf_sftp, ct_ours, ct_sftp, del_ours, del_rm;
    // Folders are reset between steps, so every copy starts from an empty destination.
    for (int i = 0; i < runs; ++i) {
        cf_ours.push_back(
            timed("sftp_copy", {{"tabId", "bench"}, {"sourcePath", file}, {"destDir", ours_to}}));
        fresh(ours_to);
        fresh(via);
        cf_sftp.push_back(openssh_sftp(sshd, "get " + file + " " + via + "/big.bin\nput " + via +
                                                 "/big.bin " + theirs_to + "/big.bin\n") -
                          sftp_overhead);
        fresh(theirs_to);
        fresh(via);
        ct_ours.push_back(
            timed("sftp_copy", {{"tabId", "bench"}, {"sourcePath", smalls}, {"destDir", ours_to}}));
        // sftp_delete removes the tree our copy has just made, so the delete is timed on exactly
        // the copied folder.
        del_ours.push_back(
            timed("sftp_delete", {{"tabId", "bench"}, {"path", ours_to + "/small"}}));
        ct_sftp.push_back(openssh_sftp(sshd, "get -r " + smalls + " " + via + "/\nput -r " + via +
                                                 "/small " + theirs_to + "/\n") -
                          sftp_overhead);
        // The rm below is timed only once put -r has in fact made the folder.
        check(std::filesystem::exists(theirs_to + "/small"), "sftp put -r made nothing");
        del_rm.push_back(openssh_ssh(sshd, "rm -r " + theirs_to + "/small") - ssh_overhead);
        fresh(theirs_to);
        fresh(via);
    }
    // Labels for the copy rows, built with the configured sizes.
    std::string big_copy = "copy of the " + std::to_string(mb) + " MiB file";
    std::string tree_copy = "copy of " + std::to_string(small) + " small files";
    cmd_row(big_copy.c_str(), cf_ours, cf_sftp, "sftp get+put");
    cmd_row(tree_copy.c_str(), ct_ours, ct_sftp, "sftp get+put -r");
    cmd_row("delete of that folder", del_ours, del_rm, "ssh rm -r (floor)");

    // Keystroke echo through a remote `cat`, idle and while a transfer runs on the connection,
    // in alternating rounds so that a change in the machine's load weighs on both alike.
    b.start_echo("bench");
    constexpr int kRounds = 5;
    std::vector<double> idle, busy;
    for (int round = 0; round < kRounds; ++round) {
        // Each phase sends keys / kRounds keystrokes, at least one: 100 keys gives 20 per phase, 3
        // keys gives 1.
        auto quiet = b.echo_times("bench", std::max(1, keys / kRounds));
        idle.insert(idle.end(), quiet.begin(), quiet.end());
        std::atomic<bool> stop{false};
        // Downloads cmd.bin again and again until stop is set, ignoring each result, to keep a
        // transfer running on the connection.
        std::thread load([&] {
            while (!stop)
                (void)d.call("sftp_download",
                             {{"tabId", "bench"}, {"remotePath", cmd_file}, {"localPath", down}});
        });
        // A 300 ms head start puts a transfer under way before the echo is measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto loaded = b.echo_times("bench", std::max(1, keys / kRounds));
        busy.insert(busy.end(), loaded.begin(), loaded.end());
        // stop is only checked between downloads, so join waits for the download in flight to
        // finish.
        stop = true;
        load.join();
    }
    // A positive difference means echo was slower while the download ran.
    std::printf(
        "keystroke echo (median of %zu/%zu): idle %.3f ms, during a download %.3f ms, difference "
        "%+.3f "
        "ms\n",
        idle.size(), busy.size(), stats(idle).median * 1e3, stats(busy).median * 1e3,
        (stats(busy).median - stats(idle).median) * 1e3);

    // Same teardown as the single-path modes: server folder, disconnect, settle, then leave.
    kdtest::run_capture("rm -rf '" + work + "'");
    d.call("disconnect_ssh", {{"tabId", "bench"}});
    b.rt.wait_idle();
    leave(0);
}
