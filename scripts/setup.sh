#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake pkg-config clang-format clang libclang-rt-14-dev
  libssh-dev libssl-dev libargon2-dev nlohmann-json3-dev libexpected-dev
  libcurl4-openssl-dev libpcre2-dev libxml2-dev libicu-dev zlib1g-dev uuid-dev
  libsecret-1-dev libwebkit2gtk-4.1-dev libgtk-3-dev
  libx11-dev  # the window lets go of the data folder when its X display is lost
  libgtest-dev libgmock-dev libbenchmark-dev
  webkit2gtk-driver xvfb xauth x11-utils imagemagick xdotool xclip python3-gi gir1.2-gtk-3.0
  openssh-server openssh-client dropbear-bin gesftpserver gnome-keyring dbus dbus-x11 libsecret-tools procps unzip cron xterm
  strace tinysshd
  # the window test of the idle lock moves the program's clocks
  faketime
  busybox zsh tcsh fish
  # Translated accounts of the server tests (de_DE, fr_FR).
  locales-all
  man-db manpages gnupg openssl ca-certificates python3 git lz4
)

# The SSH servers are test peers only: the tests start their own on 127.0.0.1. The install
# neither starts nor enables them (nor any other service it brings).
bash scripts/install_packages.sh "${PACKAGES[@]}"

# Node.js comes with the machine; never install it through apt (it conflicts with that one).
if ! command -v node >/dev/null 2>&1; then
  echo "setup: Node.js 20.19 or later is required but 'node' was not found" >&2
  exit 1
fi
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
  echo "setup: Node.js 20.19 or later is required, found $(node --version)" >&2
  exit 1
fi

if [ -f ui/package-lock.json ]; then
  stamp=ui/node_modules/.keldarion-lock
  if [ ! -f "$stamp" ] || ! cmp -s ui/package-lock.json "$stamp"; then
    (cd ui && npm ci --no-audit --no-fund)
    cp ui/package-lock.json "$stamp"
  fi
fi
