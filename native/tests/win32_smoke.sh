#!/usr/bin/env bash
# Cross-builds the Windows native library with mingw-w64 and runs its smoke program under Wine
# on a private Xvfb; with the SDK of scripts/windows-sdk at hand its openh264.dll goes beside the
# program and H.264 must work. Usage: native/tests/win32_smoke.sh [build dir, default build-native-win32]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-native-win32}

for tool in x86_64-w64-mingw32-g++-posix wine Xvfb; do
  command -v "$tool" >/dev/null || { echo "win32_smoke: $tool missing, skipped"; exit 77; }
done

cmake -S native -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$(command -v ninja)" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/native/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON >/dev/null
cmake --build "$build" -j2
build=$(cd "$build" && pwd)

smoke_args=()
sdk=${QV_WINDOWS_SDK:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvan/win-sdk}
if [ -f "$sdk/openh264/bin/openh264.dll" ]; then
  cp "$sdk/openh264/bin/openh264.dll" "$build/bin/"
  smoke_args=(--require-h264)
fi

work=$(mktemp -d)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3> >(cat > "$work/display")
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done

export DISPLAY=":$(head -n1 "$work/display")" WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cd "$work"  # the files the smoke copies land here
wine "$build/bin/quorvan_native_smoke.exe" "${smoke_args[@]}"
