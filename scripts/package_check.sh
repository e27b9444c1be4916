#!/usr/bin/env bash
# scripts/package_check.sh [BUILD_DIR]: builds the Debian packages from a built tree
# (CPack, into BUILD_DIR/packages), runs lintian on them (no error allowed), installs
# them the way a user does (dpkg -i, then apt-get -f install for what they need),
# smoke-tests what was installed (portlyn-cli --version, portlyn-server init in a
# temporary directory, systemd-analyze verify of every unit, man -l of every page) and
# removes the packages again, with whatever apt-get added for them, so the machine
# stays as it was. Needs root (or sudo). Called at the end of ./portlyn.sh test.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
OUT=$BUILD/packages
sudo=""
[[ $(id -u) -ne 0 ]] && sudo=sudo

step() { echo "[package] $*"; }
# dpkg, or apt-get, once the package database is free (another install may hold its
# lock for a while on a shared machine): up to ten minutes.
locked_retry() {
  local deadline=$((SECONDS + 600)) log
  log=$(mktemp)
  while :; do
    if $sudo env DEBIAN_FRONTEND=noninteractive "$@" >/dev/null 2>"$log"; then rm -f "$log"; return 0; fi
    if ! grep -q "lock" "$log" || ((SECONDS > deadline)); then cat "$log" >&2; rm -f "$log"; return 1; fi
    sleep 2
  done
}

rm -rf "$OUT"
(cd "$BUILD" && cpack -G DEB -B "$OUT" >/dev/null)
rm -rf "$OUT/_CPack_Packages"
mapfile -t debs < <(ls "$OUT"/*.deb)
((${#debs[@]})) || { echo "[package] no package was built" >&2; exit 1; }
for deb in "${debs[@]}"; do
  step "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

step "lintian"
lintian --fail-on error --tag-display-limit 0 "${debs[@]}"

names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
for name in "${names[@]}"; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed"; then
    echo "[package] $name is installed on this machine already; not touching it" >&2
    exit 1
  fi
done
before=$(mktemp)
dpkg-query -W -f='${Package}\n' | sort >"$before"
work=$(mktemp -d)
# What apt-get installed for the packages (only when it had to), purged with them.
added=()
cleanup() {
  step "removing ${names[*]} ${added[*]}"
  locked_retry dpkg --purge "${names[@]}" "${added[@]}"
  rm -rf "$work" "$before"
}
trap cleanup EXIT

step "dpkg -i"
if ! locked_retry dpkg -i "${debs[@]}"; then
  locked_retry apt-get -o DPkg::Lock::Timeout=600 -f install -y
  mapfile -t added < <(comm -13 "$before" <(dpkg-query -W -f='${Package}\n' | sort) |
                       grep -vxF -f <(printf '%s\n' "${names[@]}"))
fi

step "smoke test"
portlyn-cli --version
portlyn-server init "$work/service" >/dev/null
test -s "$work/service/control_public.pem"
getent passwd portlyn-server >/dev/null
units=()
for name in "${names[@]}"; do
  while read -r path; do
    [[ $path == *.service || $path == *.socket || $path == *.timer ]] && units+=("$path")
  done < <(dpkg -L "$name")
done
for unit in "${units[@]}"; do
  step "systemd-analyze verify $unit"
  # A user unit is checked the same way (a user manager may not be running here).
  systemd-analyze verify "$unit" 2>&1 | tee "$work/verify"
  ! grep -q . "$work/verify"
done
pages=0
for name in "${names[@]}"; do
  while read -r path; do
    [[ $path == /usr/share/man/man*/* && -f $path ]] || continue
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$path" 2>"$work/man" >/dev/null
    ! grep -q . "$work/man" || { cat "$work/man"; exit 1; }
    pages=$((pages + 1))
  done < <(dpkg -L "$name")
done
step "${#units[@]} units verified, $pages manual pages rendered"
step "ok"
