#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing, so that the install
# starts no service and leaves none enabled: the SSH servers among them (openssh-server,
# tinysshd) would otherwise listen on port 22 on every interface. A service of a package that
# was already installed is left as it is. Safe to run again.
set -euo pipefail

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

missing=()
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
((${#missing[@]})) || exit 0
echo "setup: installing ${missing[*]}" >&2

# While the install runs, a policy that denies every start (invoke-rc.d and deb-systemd-invoke
# ask it); one that was there before is put back whatever happens. One such install at a time.
policy=/usr/sbin/policy-rc.d
saved=""
restore_policy() {
  if [ -n "$saved" ]; then
    $SUDO mv -f "$saved" "$policy"
  else
    $SUDO rm -f "$policy"
  fi
}
exec 9>/tmp/keldarion-setup-install.lock
flock 9
# An install that was killed left its policy (and the one it set aside): put that back first.
if [ -e "$policy.keldarion-saved" ]; then
  $SUDO mv -f "$policy.keldarion-saved" "$policy"
elif grep -qs "Keldarion's set-up" "$policy"; then
  $SUDO rm -f "$policy"
fi
if [ -e "$policy" ]; then
  saved="$policy.keldarion-saved"
  $SUDO cp -p "$policy" "$saved"
fi
trap restore_policy EXIT
printf '#!/bin/sh\n# Written by Keldarion'"'"'s set-up for the length of its install.\nexit 101\n' |
  $SUDO tee "$policy" >/dev/null
$SUDO chmod 755 "$policy"

$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "${missing[@]}"

# Packages still enable their units at install: the ones these packages brought are disabled
# (and stopped, should one have started), on systemd as on sysvinit.
systemd_running=false
[ -d /run/systemd/system ] && systemd_running=true
for p in "${missing[@]}"; do
  while read -r f; do
    case "$f" in
      /lib/systemd/system/*.service | /lib/systemd/system/*.socket | \
        /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket)
        unit=${f##*/}
        # A template runs only as an instance its socket or another unit asks for.
        case "$unit" in *@.*) continue ;; esac
        if command -v systemctl >/dev/null 2>&1; then
          if $systemd_running; then
            $SUDO systemctl disable --now "$unit" >/dev/null 2>&1 || true
          else
            $SUDO systemctl disable "$unit" >/dev/null 2>&1 || true
          fi
        fi
        ;;
      /etc/init.d/*)
        if command -v update-rc.d >/dev/null 2>&1; then
          $SUDO update-rc.d "${f##*/}" disable >/dev/null 2>&1 || true
        fi
        ;;
    esac
  done < <(dpkg-query -L "$p" 2>/dev/null || true)
done
