#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the program folder as a user gets it:
# the programs (lumoctl too) with adb/ and "UpdateServerConfig.ini" beside them, found by the
# programs themselves; the desktop entry, icon, udev rule and manual pages; and the same files
# in the CPack archive.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null 2>"$work/install.err"
# A test build says so when it is installed.
if grep -q '^LUMO_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt"; then
  grep -q 'This is a test build' "$work/install.err" || fail "a test build was installed without a warning"
fi
# Every file the install made is in its manifest, the links included, so an uninstall by the
# manifest leaves nothing behind.
manifest="$build/install_manifest.txt"
for file in bin/lumo bin/lumoctl share/applications/lumo.desktop lib/lumo/lumoctl; do
  grep -qx "$work/prefix/$file" "$manifest" || fail "the install manifest lacks $file"
done
if command -v adb >/dev/null; then
  grep -qx "$work/prefix/lib/lumo/adb/adb" "$manifest" || fail "the install manifest lacks adb/adb"
fi
while IFS= read -r file; do
  [[ -e "$file" || -L "$file" ]] || fail "the manifest names $file, which is not there"
done <"$manifest"
( cd "$work/prefix" && find . \( -type f -o -type l \) | sed "s|^\.|$work/prefix|" ) | sort >"$work/made"
sort "$manifest" >"$work/listed"
extra=$(comm -23 "$work/made" "$work/listed")
[[ -z "$extra" ]] || fail "installed but not in the manifest: $extra"
program_dir="$work/prefix/lib/lumo"
for file in Lumo_Client Lumo_UpdateClient Lumo_OTAUpdateClient lumoctl; do
  [[ -x "$program_dir/$file" ]] || fail "$file is not installed as a program"
done
[[ -f "$program_dir/UpdateServerConfig.ini" ]] || fail "no UpdateServerConfig.ini"
# The build's own copy, with the publisher's key when the build was given one.
cmp -s "$build/bin/UpdateServerConfig.ini" "$program_dir/UpdateServerConfig.ini" ||
  fail "the installed UpdateServerConfig.ini is not the one the build wrote"
if command -v adb >/dev/null; then
  [[ -x "$program_dir/adb/adb" ]] || fail "adb/adb does not lead to adb"
fi
[[ -f "$work/prefix/share/applications/lumo.desktop" ]] || fail "no desktop entry"
# The entry starts the client by its absolute path, whatever the PATH holds.
grep -qx "Exec=$work/prefix/bin/lumo" "$work/prefix/share/applications/lumo.desktop" ||
  fail "the desktop entry does not start $work/prefix/bin/lumo"
report=$(desktop-file-validate "$work/prefix/share/applications/lumo.desktop" 2>&1) ||
  fail "desktop-file-validate: $report"
[[ -z "$report" ]] || fail "desktop-file-validate notes: $report"
[[ "$(readlink -f "$work/prefix/bin/lumo")" == "$program_dir/Lumo_Client" ]] || fail "bin/lumo does not lead to the client"
[[ "$(readlink -f "$work/prefix/bin/lumoctl")" == "$program_dir/lumoctl" ]] || fail "bin/lumoctl does not lead to lumoctl"
ctl_help=$("$work/prefix/bin/lumoctl" --help) || fail "the installed lumoctl does not run"
grep -q 'lumoctl \[options\] volume \[0-15\]' <<<"$ctl_help" || fail "the installed lumoctl gives no help"
bash -n "$work/prefix/share/bash-completion/completions/lumoctl" || fail "the bash completion does not parse"
[[ -f "$work/prefix/share/icons/hicolor/scalable/apps/lumo.svg" ]] || fail "no icon"
# Outside /usr the rule waits below the prefix for the administrator to copy it.
grep -q 'ATTR{idVendor}=="0955", ATTR{idProduct}=="7100"' "$work/prefix/share/lumo/udev/51-lumo-headset.rules" ||
  fail "the udev rule does not name the headset"
[[ ! -e "$work/prefix/lib/udev" ]] || fail "a udev rule where only an install into /usr puts it"
grep -q '<id>io.github.lumo.Lumo</id>' "$work/prefix/share/metainfo/io.github.lumo.Lumo.metainfo.xml" ||
  fail "no AppStream metainfo"
[[ -f "$work/prefix/share/doc/lumo/copyright" ]] || fail "no copyright file"
shown=$(LC_ALL=C MANWIDTH=200 man -l "$work/prefix/share/man/man1/lumo.1" 2>&1) || fail "man cannot show lumo.1: $shown"
grep -Eq '^ +lumo - [a-z]' <<<"$shown" || fail "lumo.1 has no name line: $shown"

# The manual pages as man shows them: each holds every line of its program's help (but a
# "Usage:" line, which help2man makes the synopsis, and the headings, which become sections),
# its name line and the exit statuses (from the help, or added where the help does not tell). lumoctl is asked as
# installed, the tools (which are not installed) as built.
flat() { tr -s ' \t\n' '   ' | sed -e 's/^ //' -e 's/ $//'; }
for program in lumoctl lumo-make-manifest lumo-headset-sim; do
  page="$work/prefix/share/man/man1/$program.1"
  [[ -f "$page" ]] || fail "no manual page $program.1"
  # A width no paragraph reaches: no line is broken, no word hyphenated.
  shown=$(LC_ALL=C MANWIDTH=1000 man -l "$page" 2>&1) || fail "man cannot show $program.1: $shown"
  shown_flat=$(flat <<<"$shown")
  grep -Eq "^ +$program - [a-z]" <<<"$shown" || fail "$program.1 has no name line: $shown"
  grep -Eqx 'EXIT STATUS| +Exit status:' <<<"$shown" || fail "$program.1 has no exit statuses: $shown"
  grep -Eq '^ +2 +the command line is wrong' <<<"$shown" || fail "$program.1 does not tell status 2: $shown"
  runnable="$build/bin/$program"
  [[ $program == lumoctl ]] && runnable="$work/prefix/bin/lumoctl"
  help=$("$runnable" --help) || fail "$program --help failed"
  while IFS= read -r line; do
    line=$(flat <<<"$line")
    [[ -z $line || $line == Usage:* || $line =~ ^[A-Za-z\ ]+:$ ]] && continue
    [[ $shown_flat == *"$line"* ]] || fail "$program.1 lacks this line of its help: $line"
  done <<<"$help"
done

# The installed updater finds its own folder: with the shipped configuration (no address) it
# opens its window and reports the missing manifest rather than a missing configuration.
export XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen LUMO_UI_TRACE="$work/trace" LUMO_UI_ANSWERS=ok
mkdir -m 700 "$work/runtime"
"$program_dir/Lumo_UpdateClient" & updater=$!
for _ in $(seq 1 200); do
  grep -q '^message: Lumo_UpdateClient |' "$work/trace" 2>/dev/null && break
  sleep 0.05
done
kill -TERM "$updater"
# Closed before any update went in: exit status 1 says nothing was installed; anything else
# (0, or the end by a signal) is a fault.
status=0
wait "$updater" || status=$?
[[ $status -eq 1 ]] || fail "the installed updater did not end cleanly (exit status $status, 1 expected)"
grep -q '^message: Lumo_UpdateClient |' "$work/trace" || fail "the installed updater did not open its window: $(cat "$work/trace" 2>/dev/null)"

# The installed client finds its adb/ beside itself: with the headset plugged in, it prepares
# it through that adb (a recording stand-in here, which lists the headset ready) at once.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
rm "$program_dir/adb/adb"
printf '#!/bin/sh\necho "$0 $*" >>"%s"\n[ "$1" = devices ] && printf "List of devices attached\\n0123456789ABCDEF device usb:1-1\\n\\n"\n[ "$1" = shell ] && while read -r l; do echo ok; done\nexit 0\n' \
  "$work/adb-calls" >"$program_dir/adb/adb"
chmod +x "$program_dir/adb/adb"
export LUMO_SCREENSHOT_TO="$work/client.png" LUMO_UI_ANSWERS=ok,ok,ok,ok,ok,ok,ok,ok,ok,ok,ok,ok
umockdev-run -d "$source_dir/scripts/demo-data/headset.umockdev" -- "$program_dir/Lumo_Client" ||
  fail "the installed client did not end cleanly"
unset LUMO_SCREENSHOT_TO LUMO_UI_ANSWERS
grep -qx "$program_dir/adb/adb devices -l" "$work/adb-calls" || fail "the installed client did not use its adb: $(cat "$work/adb-calls" 2>/dev/null)"
# Closed during the service restart, which runs to its end all the same.
grep -qx "$program_dir/adb/adb shell" "$work/adb-calls" || fail "no service restart through the installed adb"
[[ -s "$work/client.png" ]] || fail "the installed client showed no window"

# The archive holds the same files, and making it leaves the manifest of the install alone.
cp "$manifest" "$work/manifest-before"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G TGZ -B "$work/package" >/dev/null)
cmp -s "$manifest" "$work/manifest-before" || fail "making the archive changed the install's manifest"
archive=$(ls "$work"/package/*.tar.gz)
tar -tzf "$archive" | sed -e 's|^[^/]*/||' -e '/\/$/d' -e '/^$/d' | sort >"$work/in-archive"
(cd "$work/prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/installed"
# The archive links adb/adb whether or not this machine has adb.
command -v adb >/dev/null || sed -i '\|^lib/lumo/adb/adb$|d' "$work/in-archive"
diff -u "$work/installed" "$work/in-archive" || fail "the archive differs from the installed folder"
mkdir "$work/unpacked" && tar -xzf "$archive" -C "$work/unpacked"
unpacked=$(ls -d "$work"/unpacked/*)
[[ "$(readlink -f "$unpacked/bin/lumo")" == "$unpacked/lib/lumo/Lumo_Client" ]] ||
  fail "the unpacked archive's bin/lumo does not lead to its client"
[[ "$(readlink -f "$unpacked/bin/lumoctl")" == "$unpacked/lib/lumo/lumoctl" ]] ||
  fail "the unpacked archive's bin/lumoctl does not lead to lumoctl"
# Nothing in it names a path of this machine: adb/adb leads relatively to adb in the bin/ of
# wherever it is unpacked, and the desktop entry starts lumo from the PATH.
[[ "$(readlink "$unpacked/lib/lumo/adb/adb")" == ../../../bin/adb ]] ||
  fail "the archive's adb/adb leads to $(readlink "$unpacked/lib/lumo/adb/adb")"
grep -qx 'Exec=lumo' "$unpacked/share/applications/lumo.desktop" ||
  fail "the archive's desktop entry names a path: $(grep '^Exec=' "$unpacked/share/applications/lumo.desktop")"
echo "install and archive: ok"
