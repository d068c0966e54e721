#!/usr/bin/env bash
# Makes the Debian package of the build at hand with cpack, as a publisher does with the release
# build, and checks it as apt and a user get it: its control fields and maintainer scripts, the
# files it unpacks under /usr (the links leading where they should inside the unpacked tree),
# and what lintian, appstreamcli and desktop-file-validate say of it.
# Every pipeline here reads its input to the end: with pipefail, a reader that stops early
# (head, grep -q) lets the writer die of SIGPIPE now and then, and the test fail with it.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

version=$(cache CMAKE_PROJECT_VERSION)
arch=$(dpkg --print-architecture)
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.out" 2>"$work/cpack.err") ||
  fail "cpack: $(cat "$work/cpack.out" "$work/cpack.err")"
deb="$work/package/lumo_${version}_${arch}.deb"
[[ -f "$deb" ]] || fail "no lumo_${version}_${arch}.deb: $(ls "$work/package")"
# A test build says so as it is packaged, and its package says so where apt shows it.
test_build=false
[[ $(cache LUMO_TEST_HOOKS) == ON ]] && test_build=true
if $test_build; then
  grep -q 'This is a test build' "$work/cpack.err" || fail "a test build was packaged without a warning"
  [[ $(dpkg-deb -f "$deb" Description | sed -n 1p) == 'TEST BUILD, NOT FOR USE'* ]] ||
    fail "the test build's package does not say what it is: $(dpkg-deb -f "$deb" Description)"
else
  ! grep -q 'Warning' "$work/cpack.err" || fail "cpack warned of a release build: $(cat "$work/cpack.err")"
fi

# The control fields: what apt shows and resolves.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == lumo ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), not $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Maintainer) == "$(cache LUMO_PACKAGE_MAINTAINER)" ]] || fail "Maintainer: $(field Maintainer)"
[[ $(field Section) == utils ]] || fail "Section: $(field Section)"
[[ $(field Recommends) == pkexec ]] || fail "Recommends: $(field Recommends)"
[[ $(field Description | sed -n 2p) == ' '* ]] || fail "the description has no long text"
# Depends: the two programs Lumo runs, and the libraries its programs link, as dpkg-shlibdeps
# names them (each a package of its own, with a version).
depends=$(field Depends | tr ',' '\n' | sed -e 's/^ *//' -e 's/ .*//')
for package in adb bash-completion libqt6widgets6 libqt6gui6 libqt6core6 libjsoncpp25 libudev1 libc6 libstdc++6; do
  grep -qx "$package" <<<"$depends" || fail "Depends lacks $package: $(field Depends)"
done
grep -Eq 'libqt6widgets6 \(>= [0-9]' <<<"$(field Depends)" || fail "no version for libqt6widgets6: $(field Depends)"

# The maintainer scripts make udev apply the rule at once; where udev does not run, or
# udevadm fails, they still succeed, or apt would leave the package half-installed.
dpkg-deb -e "$deb" "$work/control"
mkdir "$work/fake-bin"
printf '#!/bin/sh\necho "udevadm $*" >>"%s"\nexit 1\n' "$work/udevadm-calls" >"$work/fake-bin/udevadm"
chmod +x "$work/fake-bin/udevadm"
for script in postinst postrm; do
  [[ -x "$work/control/$script" ]] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
PATH="$work/fake-bin:$PATH" "$work/control/postinst" configure || fail "postinst failed with a failing udevadm"
PATH="$work/fake-bin:$PATH" "$work/control/postrm" remove || fail "postrm failed with a failing udevadm"
PATH="/usr/bin/nonexistent" /bin/sh "$work/control/postinst" configure || fail "postinst failed without udevadm"
if [[ -S /run/udev/control ]]; then
  grep -qx 'udevadm control --reload' "$work/udevadm-calls" || fail "udev did not reload its rules"
  grep -qx 'udevadm trigger --subsystem-match=usb --attr-match=idVendor=0955 --attr-match=idProduct=7100' \
    "$work/udevadm-calls" || fail "udev was not told of the plugged-in headset: $(cat "$work/udevadm-calls")"
else
  [[ ! -e "$work/udevadm-calls" ]] || fail "udevadm ran where no udev runs"
fi

# The files: everything under /usr, root's, and what the user reaches by name leads into the
# package's own tree.
dpkg-deb -c "$deb" >"$work/contents"
awk '$6 !~ /^\.\/(usr\/.*)?$/ { print; bad = 1 } END { exit bad }' "$work/contents" ||
  fail "files outside /usr"
awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' "$work/contents" || fail "files not root's"
root="$work/root"
dpkg-deb -x "$deb" "$root"
program_dir="$root/usr/lib/lumo"
for file in Lumo_Client Lumo_UpdateClient Lumo_OTAUpdateClient lumoctl; do
  [[ -f "$program_dir/$file" && -x "$program_dir/$file" ]] || fail "no program $file in /usr/lib/lumo"
done
cmp -s "$build/bin/UpdateServerConfig.ini" "$program_dir/UpdateServerConfig.ini" ||
  fail "/usr/lib/lumo/UpdateServerConfig.ini is not the one the build wrote"
for link in lumo:Lumo_Client lumoctl:lumoctl; do
  target=$(readlink "$root/usr/bin/${link%%:*}") || fail "/usr/bin/${link%%:*} is no link"
  [[ $target != /* ]] || fail "/usr/bin/${link%%:*} is an absolute link: $target"
  [[ $(readlink -f "$root/usr/bin/${link%%:*}") == "$program_dir/${link#*:}" ]] ||
    fail "/usr/bin/${link%%:*} does not lead to /usr/lib/lumo/${link#*:}"
done
[[ $(readlink "$program_dir/adb/adb") == ../../../bin/adb ]] ||
  fail "/usr/lib/lumo/adb/adb leads to $(readlink "$program_dir/adb/adb"), not /usr/bin/adb by a relative link"
[[ $(readlink -m "$program_dir/adb/adb") == "$root/usr/bin/adb" ]] || fail "adb/adb does not lead to /usr/bin/adb"
grep -q "$version" <<<"$("$root/usr/bin/lumoctl" --version)" || fail "the packaged lumoctl does not run"

rule="$root/usr/lib/udev/rules.d/51-lumo-headset.rules"
cmp -s "$source_dir/packaging/51-lumo-headset.rules" "$rule" || fail "no udev rule in /usr/lib/udev/rules.d"
[[ ! -e "$root/usr/share/lumo/udev" ]] || fail "a second udev rule in /usr/share/lumo/udev"

entry="$root/usr/share/applications/lumo.desktop"
grep -qx 'Exec=/usr/bin/lumo' "$entry" || fail "the desktop entry does not start /usr/bin/lumo"
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
[[ -z "$report" ]] || fail "desktop-file-validate notes: $report"
[[ -f "$root/usr/share/icons/hicolor/scalable/apps/lumo.svg" ]] || fail "no icon"

metainfo="$root/usr/share/metainfo/io.github.lumo.Lumo.metainfo.xml"
report=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $report"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"
grep -q '<modalias>usb:v0955p7100\*</modalias>' "$metainfo" || fail "the metainfo does not name the headset"
grep -q '<launchable type="desktop-id">lumo.desktop</launchable>' "$metainfo" ||
  fail "the metainfo does not launch the desktop entry"

for page in lumo lumoctl lumo-make-manifest lumo-headset-sim; do
  file="$root/usr/share/man/man1/$page.1.gz"
  [[ -f "$file" ]] || fail "no manual page $page.1.gz"
  shown=$(LC_ALL=C MANWIDTH=200 man -l "$file" 2>&1)
  grep -Eq "^ +$page - [a-z]" <<<"$shown" || fail "$page.1.gz shows no name line"
done
bash -n "$root/usr/share/bash-completion/completions/lumoctl" || fail "no bash completion for lumoctl"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$root/usr/share/doc/lumo/copyright" || fail "no machine-readable copyright file"
[[ $(zcat "$root/usr/share/doc/lumo/changelog.gz" | sed -n 1p) == "lumo ($version) "* ]] ||
  fail "the changelog does not start with $version"

# Lintian: no error and no warning but those docs/packaging.md lists with its reason.
allowed=(
)
lintian --fail-on none --no-tag-display-limit "$deb" >"$work/lintian" 2>&1 || fail "lintian did not run: $(cat "$work/lintian")"
tags=$(sed -n 's/^\([EW]\): lumo[^:]*: \([a-z0-9+.-]*\).*/\1: \2/p' "$work/lintian" | sort -u)
unexpected=$(comm -23 <(sed '/^$/d' <<<"$tags") <(printf '%s\n' "${allowed[@]}" | sed '/^$/d' | sort -u))
[[ -z "$unexpected" ]] || fail "lintian says: $(grep -E '^[EW]: ' "$work/lintian")"
echo "debian package: ok ($(du -k "$deb" | cut -f1) KiB)"
