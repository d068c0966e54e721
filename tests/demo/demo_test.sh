#!/usr/bin/env bash
# Runs `scripts/demo` headless as a newcomer would, then checks its pictures, the update
# server's log and the installed package; then runs it again and stops it with Ctrl-C
# (SIGINT to its process group): nothing it started may be left running.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset DISPLAY WAYLAND_DISPLAY
cd "$work"

"$source_dir/scripts/demo" "$bin" >"$work/demo.out" 2>&1 || { cat "$work/demo.out"; fail "the demo failed"; }
demo=$work/build/demo
for picture in client-0-wifi client-1-other-settings client-2-app-install client-3-system-update client-4-about \
               client-app-installed ota-updater-finished flash-updater-flashing flash-updater-finished; do
  file=$demo/screenshots/$picture.png
  grep -qx "$file" "$work/demo.out" || fail "the demo did not print $file"
  [[ "$(head -c 8 "$file" | od -An -tx1 | tr -d ' \n')" == 89504e470d0a1a0a ]] || fail "$file is no picture"
done
for request in "GET /ota/UpdateConfig_OTA.ini" "GET /ota/UpdateConfig_OTA.ini.sig" "GET /ota/lumo-os-1.4.3.zip" \
               "GET /ota/release-notes-en.txt" "GET /flash/UpdateConfig.ini" "GET /flash/UpdateConfig.ini.sig" \
               "GET /flash/readme-en.txt" "GET /flash/image.zip"; do
  grep -q "\"$request HTTP/1.[01]\" 200" "$demo/access.log" || fail "the update server never served $request"
done
grep -q "\"GET /flash/image.zip HTTP/1.1\" 206 - \"Range: bytes=[1-9][0-9]*-\"" "$demo/access.log" ||
  fail "the flash image's download was not continued after the server broke off"
grep -q '^PublicKey=' "$demo/app/UpdateServerConfig.ini" || fail "the demo's updaters were given no publisher key"
grep -q '^UpdateConfig.ini=' "$demo/app/TrustState.ini" || fail "the flash updater did not take a signed manifest"
grep -q '^UpdateConfig_OTA.ini=' "$demo/app/TrustState.ini" || fail "the OTA updater did not take a signed manifest"
grep -qx lumo-demo.apk "$demo/app/installed-packages" || fail "the sample package was not installed"
grep -q "ota_update.sh (demo): would push" "$work/demo.out" || fail "the package's script did not run"
for line in "usb:1-1: volume set to 7" "usb:1-2: volume set to 7" \
            "usb:1-1: updated from LUMO_OS_1.4.2 to LUMO_OS_1.4.3" \
            "usb:1-2: updated from LUMO_OS_1.4.2 to LUMO_OS_1.4.3" \
            "usb:1-2: ota_update.sh (demo): would push update.zip to the headset usb:1-2 and reboot it into recovery"; do
  grep -qx "$line" "$work/demo.out" || fail "lumoctl's tour did not print: $line"
done
grep -q '^{"device":"usb:1-2",.*"ok":true' "$work/demo.out" || fail "lumoctl's tour gave no JSON for the second headset"
# Over Wi-Fi: switched, listed once both ways, reached with its cable pulled, switched back.
address='127(\.[0-9]+){3}'
for line in "usb:1-1: on Wi-Fi at $address, reached with --device $address:5555" \
            "  warning: adb over TCP without pairing lets anyone on the same network reach the headset while it is on" \
            "usb:1-1: ready .*\(usb\+wifi $address\)" \
            "$address:5555: Lumo VR One, system LUMO_OS_[0-9.]+, SDK [0-9]+" \
            "$address:5555: connected" \
            "$address:5555: adb over Wi-Fi is off: back on USB, disconnected and forgotten"; do
  grep -qxE "$line" "$work/demo.out" || fail "lumoctl's tour over Wi-Fi did not print: $line"
done
grep -qE "^$address:5555: ready" "$work/demo.out" && fail "lumoctl devices listed the headset on USB and Wi-Fi twice"
grep -q "^output: .*flash completed (demo" "$demo/ui-trace.log" || fail "the flashing tool's output did not reach the window"

# Ctrl-C while the client runs: the demo and everything it started end.
rm -rf "$work/build"
# A terminal's Ctrl-C: SIGINT to the demo's process group, whose members take it as usual
# (a background job of a script would ignore it).
python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])' "$source_dir/scripts/demo" "$bin" >"$work/demo2.out" 2>&1 &
leader=$!
trap 'kill -KILL -- "-$leader" 2>/dev/null || true; pkill -KILL -f "$work/build/demo" || true; rm -rf "$work"' EXIT
for _ in $(seq 1 300); do
  [[ -s "$work/build/demo/screenshots/client-0-wifi.png" ]] && break
  sleep 0.1
done
[[ -s "$work/build/demo/screenshots/client-0-wifi.png" ]] || { cat "$work/demo2.out"; fail "the second demo did not come up"; }
kill -INT -- "-$leader"
for _ in $(seq 1 150); do
  kill -0 "$leader" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$leader" 2>/dev/null && fail "the demo did not end on Ctrl-C"
# Everything that got the signal too is on its way out; give each a moment to go.
leftovers() { { pgrep -g "$leader"; pgrep -f "$work/build/demo"; pgrep -f "lumo-headset-sim --port 12580"; } | sort -u || true; }
for _ in $(seq 1 50); do
  [[ -z "$(leftovers)" ]] && break
  sleep 0.1
done
left=$(leftovers)
[[ -z "$left" ]] || fail "left running after Ctrl-C: $(ps -o pid,args -p $left)"
echo "demo: ok"
