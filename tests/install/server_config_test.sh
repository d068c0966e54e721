#!/usr/bin/env bash
# The shipped "UpdateServerConfig.ini" as packaging/write_server_config.cmake writes it: the
# template as it is without a key; with -DLUMO_PUBLISHER_KEY the template and a [Trust] section
# naming that key; and for anything that is no publisher key, a failed configuration and no file.
set -euo pipefail
packaging=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
write() {  # write <output> [key]
  local output=$1
  shift
  cmake -DTEMPLATE="$packaging/UpdateServerConfig.ini" -DOUTPUT="$output" ${1+"-DLUMO_PUBLISHER_KEY=$1"} \
    -P "$packaging/write_server_config.cmake"
}

write "$work/plain.ini" || fail "no configuration written without a key"
cmp -s "$packaging/UpdateServerConfig.ini" "$work/plain.ini" || fail "without a key the template is not shipped as it is"
write "$work/empty.ini" "" || fail "no configuration written with an empty key"
cmp -s "$packaging/UpdateServerConfig.ini" "$work/empty.ini" || fail "an empty key wrote something"

key="3Jcl6O87j4X2mYQhAZKSObwM6aqZ1N+fdt+Nr97xjBw="
write "$work/keyed.ini" "$key" || fail "no configuration written with a key"
printf '%s\n\n[Trust]\nPublicKey=%s\n' "$(cat "$packaging/UpdateServerConfig.ini")" "$key" >"$work/expected.ini"
diff -u "$work/expected.ini" "$work/keyed.ini" || fail "the key is not in the [Trust] section"
# Read as the updaters read it: the one [Trust] section, its PublicKey the key.
[[ $(grep -c '^\[Trust\]' "$work/keyed.ini") -eq 1 ]] || fail "not exactly one [Trust] section"
grep -qx "PublicKey=$key" "$work/keyed.ini" || fail "no PublicKey line"

for bad in "not a key" "${key%=}" "${key}=" "${key/w=/x=}" "AAAA" "$key"$'\n'"[URL]"; do
  if write "$work/bad.ini" "$bad" 2>/dev/null; then fail "took \"$bad\" for a key"; fi
  [[ ! -e "$work/bad.ini" ]] || fail "wrote a configuration for \"$bad\""
done
echo "shipped server configuration: ok"
