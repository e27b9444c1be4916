#!/usr/bin/env bash
# Portlyn's one set-up script: installs what is missing (Debian 12, as root),
# builds incrementally, then runs the main job or the whole test suite.
#   ./portlyn.sh run    the demo on loopback: service, local demo service, client (the
#                       desktop window when there is a display, else portlyn-cli)
#   ./portlyn.sh test   build and run every test (PORTLYN_SANITIZE=asan|tsan|all: then
#                       also scripts/sanitize.sh; off by default, see README)
#   ./portlyn.sh build  only install and build
#   ./portlyn.sh package  build, then the Debian packages (CPack) in build/packages
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
BUILD=${PORTLYN_BUILD_DIR:-$ROOT/build}

PACKAGES=(build-essential cmake ninja-build pkg-config libasio-dev libssl-dev zlib1g-dev libdeflate-dev
          libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev libpq-dev postgresql
          libcurl4-openssl-dev libqrencode-dev
          iproute2 procps python3
          qt6-base-dev qt6-svg-dev libgl-dev fonts-wqy-microhei desktop-file-utils appstream
          libsecret-1-dev gnome-keyring dbus clang
          libdw-dev gdb
          dpkg-dev lintian man-db systemd adduser
          libcpp-httplib-dev prometheus chromium chromium-driver python3-selenium)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "portlyn: installing ${missing[*]}"
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo=sudo
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
  fi
}

build() {
  install_packages
  if [[ ! -f $BUILD/build.ninja ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  fi
  cmake --build "$BUILD"
}

case "${1:-}" in
  build) shift; build "$@" ;;
  test)
    shift
    build
    (cd "$BUILD" && ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@")
    # The packages built, installed, smoke-tested and removed again.
    "$ROOT/scripts/package_check.sh" "$BUILD"
    if [[ -n ${PORTLYN_SANITIZE:-} ]]; then
      "$ROOT/scripts/sanitize.sh" "$PORTLYN_SANITIZE"
    fi
    ;;
  package)
    shift
    build
    rm -rf "$BUILD/packages"
    (cd "$BUILD" && cpack -G DEB -B "$BUILD/packages")
    rm -rf "$BUILD/packages/_CPack_Packages"
    ls "$BUILD"/packages/*.deb
    ;;
  run)
    shift
    build
    exec "$ROOT/scripts/demo.sh" "$BUILD" "$@"
    ;;
  *)
    echo "usage: $0 run|test|build|package" >&2
    exit 2
    ;;
esac
