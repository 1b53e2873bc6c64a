// The set-up's package install (scripts/install_packages.sh) on a machine whose policy lets
// packages start their services: a package that starts and enables a listening service on
// install, served from a local repository through apt-get as the set-up does, is installed with
// its service neither started nor enabled; the machine's policy is put back; a package that was
// already there keeps its service as it was. (On a machine without systemd running, as here and
// in CI, "enabled" is the unit's link that systemctl reads offline and the rc.d start links.)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fixture_gate.hpp"
#include "support/in_process_app.hpp"
#include "support/server_process.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPackage = "kdtest-quiet-service";
constexpr const char* kPolicy = "/usr/sbin/policy-rc.d";

bool listening(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return up;
}

void write_exec(const fs::path& p, const std::string& text) {
    kdtest::write_text(p, text);
    fs::permissions(p, fs::perms(0755));
}

// A package whose maintainer scripts do what a server's do: enable its unit and rc.d links,
// and start it (which leaves a mark and a listener on `port`).
void build_package(const fs::path& root, const fs::path& deb, const fs::path& mark,
                   std::uint16_t port) {
    const std::string name = kPackage;
    fs::create_directories(root / "DEBIAN");
    fs::create_directories(root / "etc/init.d");
    fs::create_directories(root / "lib/systemd/system");
    kdtest::write_text(root / "DEBIAN/control", "Package: " + name +
                                                    "\nVersion: 1.0\nArchitecture: all\n"
                                                    "Maintainer: Keldarion tests <t@localhost>\n"
                                                    "Description: a service that listens\n");
    write_exec(root / "DEBIAN/postinst",
               "#!/bin/sh\nset -e\nif [ \"$1\" = configure ]; then\n"
               "  deb-systemd-helper enable " +
                   name + ".service >/dev/null || true\n  update-rc.d " + name +
                   " defaults >/dev/null\n  invoke-rc.d " + name + " start\nfi\n");
    write_exec(root / "DEBIAN/prerm", "#!/bin/sh\ninvoke-rc.d " + name + " stop || true\n");
    write_exec(root / "DEBIAN/postrm", "#!/bin/sh\nif [ \"$1\" = purge ]; then update-rc.d " +
                                           name + " remove >/dev/null; deb-systemd-helper purge " +
                                           name + ".service >/dev/null || true; fi\n");
    write_exec(root / "etc/init.d" / name,
               "#!/bin/sh\n### BEGIN INIT INFO\n# Provides:          " + name +
                   "\n# Required-Start:    $remote_fs\n# Required-Stop:     $remote_fs\n"
                   "# Default-Start:     2 3 4 5\n# Default-Stop:      0 1 6\n"
                   "# Short-Description: listens\n### END INIT INFO\n"
                   "case \"$1\" in start) touch '" +
                   mark.string() +
                   "'; setsid python3 -c 'import socket,time; s=socket.socket(); "
                   "s.bind((\"127.0.0.1\"," +
                   std::to_string(port) +
                   ")); s.listen(); time.sleep(600)' >/dev/null 2>&1 & echo $! > '" +
                   mark.string() + ".pid';; stop) [ -f '" + mark.string() +
                   ".pid' ] && kill $(cat '" + mark.string() + ".pid') || true;; esac\nexit 0\n");
    kdtest::write_text(root / "lib/systemd/system" / (name + ".service"),
                       "[Unit]\nDescription=listens\n[Service]\nExecStart=/etc/init.d/" + name +
                           " start\nType=forking\n[Install]\nWantedBy=multi-user.target\n");
    int status = 0;
    std::string out = kdtest::run_capture(
        "dpkg-deb --root-owner-group -b '" + root.string() + "' '" + deb.string() + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
}

struct SetupInstall : testing::Test {
    kdtest::TempDir t;
    fs::path mark;
    std::uint16_t port = 0;
    std::string policy_before;
    bool had_policy = false;

    void SetUp() override {
        if (geteuid() != 0) KD_CANNOT_SET_UP("installing a package needs root");
        for (const char* p : {"/usr/bin/dpkg-deb", "/usr/bin/dpkg-scanpackages", "/usr/bin/apt-get",
                              "/usr/bin/python3", "/usr/sbin/update-rc.d"})
            if (access(p, X_OK) != 0) KD_CANNOT_SET_UP(p << " is not installed");
        mark = t / "started";
        port = kdtest::server_process::free_port();
        had_policy = fs::exists(kPolicy);
        if (had_policy) policy_before = kdtest::read_text(kPolicy);
    }
    void TearDown() override {
        if (mark.empty()) return;
        kdtest::run_capture(std::string("dpkg --purge ") + kPackage + " >/dev/null 2>&1");
        if (fs::exists(mark.string() + ".pid"))
            kdtest::run_capture("kill $(cat '" + mark.string() + ".pid') 2>/dev/null");
        if (had_policy) {
            write_exec(kPolicy, policy_before);
        } else {
            fs::remove(kPolicy);
        }
    }

    // The set-up's install of `package`, from a repository that holds only the test's package.
    std::string install(int* status) {
        const fs::path repo = t / "repo";
        for (const char* d : {"repo", "parts", "lists/partial", "cache/archives/partial"})
            fs::create_directories(t / d);
        kdtest::write_text(t / "sources.list", "deb [trusted=yes] file:" + repo.string() + " ./\n");
        kdtest::write_text(t / "apt.conf",
                           "Dir::Etc::SourceList \"" + (t / "sources.list").string() +
                               "\";\nDir::Etc::SourceParts \"" + (t / "parts").string() +
                               "\";\nDir::State::Lists \"" + (t / "lists").string() +
                               "\";\nDir::Cache \"" + (t / "cache").string() + "\";\n");
        if (!fs::exists(repo / "pkg.deb")) {
            build_package(t / "root", repo / "pkg.deb", mark, port);
            kdtest::run_capture("cd '" + repo.string() +
                                "' && dpkg-scanpackages . /dev/null > Packages 2>/dev/null");
        }
        return kdtest::run_capture("APT_CONFIG='" + (t / "apt.conf").string() + "' bash " +
                                       KD_SOURCE_DIR + "/scripts/install_packages.sh " + kPackage +
                                       " 2>&1",
                                   status);
    }
};

TEST_F(SetupInstall, ServicesOfThePackagesItBringsAreNeitherStartedNorEnabled) {
    kdtest::run_capture(std::string("dpkg --purge ") + kPackage + " >/dev/null 2>&1");
    // A machine whose policy lets every service start (a desktop's has none at all).
    const std::string lets_start = "#!/bin/sh\n# lets every service start\nexit 0\n";
    write_exec(kPolicy, lets_start);

    int status = -1;
    std::string out = install(&status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(kdtest::run_capture(std::string("dpkg-query -W -f='${Status}' ") + kPackage),
              "install ok installed");
    EXPECT_FALSE(fs::exists(mark)) << out;
    EXPECT_FALSE(listening(port));
    EXPECT_EQ(kdtest::run_capture(std::string("systemctl is-enabled ") + kPackage +
                                  ".service 2>&1 | tr -d '\\n'"),
              "disabled");
    EXPECT_EQ(kdtest::run_capture(std::string("ls /etc/rc2.d | grep '^S.*") + kPackage + "'"), "");
    EXPECT_EQ(kdtest::read_text(kPolicy), lets_start);
    EXPECT_FALSE(fs::exists(std::string(kPolicy) + ".keldarion-saved"));

    // Enabled by the user since: a run of the set-up that brings nothing leaves it so.
    kdtest::run_capture(std::string("systemctl enable ") + kPackage + ".service >/dev/null 2>&1");
    out = install(&status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(kdtest::run_capture(std::string("systemctl is-enabled ") + kPackage +
                                  ".service 2>&1 | tr -d '\\n'"),
              "enabled");
    EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
