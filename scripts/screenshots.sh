#!/usr/bin/env bash
# Renders every page of the desktop window offscreen into PNG files, with the
# reference service, a logged-in client, a running mapping and a visitor, all
# in-process on loopback: login, main page in light and dark mode (more cards than
# fit, so the scroll bar shows), the note of a copy, console with a visitor (light
# and dark), settings (light and dark), a styled message box, the tray menu, a
# card's row menu, the network check's report and the "软件更新" group (light and
# dark), the service panels' windows (notices and identity with a face check's QR
# code, the shop with a top-up's QR code, the traffic chart, "关于我们" and the
# invitations; light and dark), the updater's window (light and dark), and the
# crash handler's box.
#   scripts/screenshots.sh DIR [BUILD_DIR]
set -euo pipefail
OUT=${1:?usage: screenshots.sh DIR [BUILD_DIR]}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${2:-$ROOT/build}
if [[ ! -x $BUILD/tests/gui_tests || ! -x $BUILD/tests/updater_tests ]]; then
  PORTLYN_BUILD_DIR=$BUILD "$ROOT/portlyn.sh" build
fi
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
QT_QPA_PLATFORM=offscreen PORTLYN_SCREENSHOT_DIR=$OUT \
  "$BUILD/tests/gui_tests" --gtest_filter='Screenshots.*:UpdateScreenshots.*' --gtest_brief=1
QT_QPA_PLATFORM=offscreen PORTLYN_SCREENSHOT_DIR=$OUT \
  "$BUILD/tests/updater_tests" --gtest_filter='UpdaterScreenshots.*' --gtest_brief=1
QT_QPA_PLATFORM=offscreen PORTLYN_SCREENSHOT_DIR=$OUT \
  "$BUILD/tests/crash_tests" --gtest_filter='CrashBox/*' --gtest_brief=1
ls "$OUT"/*.png
