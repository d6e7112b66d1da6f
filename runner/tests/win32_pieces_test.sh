#!/usr/bin/env bash
# Cross-compiles the Windows-only runner pieces with their checks (win32_pieces_test.cpp) and
# runs them under Wine. Usage: runner/tests/win32_pieces_test.sh [output dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${1:-build/runner-win32}

for tool in x86_64-w64-mingw32-g++ wine; do
  command -v "$tool" >/dev/null || { echo "win32_pieces_test: $tool missing, skipped"; exit 77; }
done

mkdir -p "$out"
x86_64-w64-mingw32-g++ -std=c++20 -Wall -Wextra -Werror -DUNICODE -D_UNICODE -Irunner/win32 \
  runner/tests/win32_pieces_test.cpp runner/win32/command_line.cpp runner/win32/com_apartment.cpp \
  runner/win32/title_bar_theme.cpp runner/win32/console_attach.cpp \
  -static -ldwmapi -lole32 -ladvapi32 -lshell32 -o "$out/win32_pieces_test.exe"

prefix=$(mktemp -d)
cleanup() {
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The arguments the program expects: a quoted one, a Persian one, and the order kept.
wine "$out/win32_pieces_test.exe" "first arg" "سلام" last
