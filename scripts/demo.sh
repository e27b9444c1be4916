#!/usr/bin/env bash
# The README's run command: everything on loopback.
set -euo pipefail
BUILD=$1
echo "portlyn: the client cannot run a mapping yet; built programs are in $BUILD"
ls "$BUILD"/portlyn-* 2>/dev/null || true
