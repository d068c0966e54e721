#!/usr/bin/env bash
# The bash completion of lumoctl, loaded as an interactive shell loads it (bash-completion
# first): what Tab offers after each start of a command line.
set -euo pipefail
script=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion || fail "bash-completion is not installed"
# shellcheck disable=SC1090
source "$script"

# A lumoctl on the PATH that logs its arguments and answers `--json wifi list` for one headset
# (after LUMOCTL_STUB_SLEEP seconds, when set), and an adb beside it that lists two headsets.
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
mkdir "$stubs/adb"
cat >"$stubs/lumoctl" <<EOF
#!/bin/sh
echo "\$*" >>"$stubs/calls"
[ -z "\$LUMOCTL_STUB_SLEEP" ] || sleep "\$LUMOCTL_STUB_SLEEP"
echo '{"device":"usb:1-2","ok":true,"networks":[{"ssid":"Class Room","connected":false,"saved":true,"capabilities":"[WPA2-PSK-CCMP][ESS]","level":-50},{"ssid":"Other","connected":false,"saved":false,"capabilities":"[ESS]","level":-70}]}'
EOF
printf '#!/bin/sh\nprintf "List of devices attached\\n0123456789ABCDEF device usb:1-2 product:x\\n0123456789ABCDEF device usb:1-10 product:x\\n192.168.1.23:5555 device product:x\\n"\n' \
  >"$stubs/adb/adb"
chmod +x "$stubs/lumoctl" "$stubs/adb/adb"
PATH="$stubs:$PATH"

# Completes `line` (its last word being typed) and prints what is offered, one a line. The
# words are split as bash splits them: at blanks, and around its word breaks ":" and "=".
offered() {
  local line=$1 blank_split word
  read -r -a blank_split <<<"$line"
  COMP_WORDS=()
  for word in "${blank_split[@]}"; do
    while [[ -n $word ]]; do
      [[ $word =~ ^([:=]+|[^:=]+) ]]
      COMP_WORDS+=("${BASH_REMATCH[1]}")
      word=${word:${#BASH_REMATCH[1]}}
    done
  done
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _lumoctl lumoctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>&1 || true
  ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
}

# check LINE [OFFERED]...: Tab after LINE offers exactly these, in this order.
check() {
  local line=$1 got
  shift
  mapfile -t got < <(offered "$line")
  [[ "${got[*]@Q}" == "${*@Q}" ]] || fail "'$line' offers ${got[*]@Q}, not ${*@Q}"
}

check "lumoctl " devices doctor info volume clock wifi wireless install update help
check "lumoctl help w" wifi wireless
check "lumoctl wireless " on off pair status
check "lumoctl --device 192.168.1.23:5555 wireless o" on off
check "lumoctl wireless pair "
check "lumoctl cl" clock
check "lumoctl clock " --sync
check "lumoctl update " --ota --flash --yes
check "lumoctl --json update --f" --flash
check "lumoctl wifi " list on off join forget
check "lumoctl wifi join Home " --password-file --password-stdin
check "lumoctl volume 1" 1 10 11 12 13 14 15
check "lumoctl --j" --json --jobs
# What bash puts in place of the word after its last ":".
check "lumoctl --device usb:1-" 1-2 1-10
check "lumoctl --device usb:1-1" 1-10
check "lumoctl --device usb:1-2 wifi " list on off join forget
# A headset on Wi-Fi by the serial adb gives it; bash puts in what follows its last ":".
check "lumoctl --device 1" 192.168.1.23:5555
check "lumoctl --device 192.168.1.23:5" 5555

# wifi forget offers the saved networks of the headsets chosen on the line, each name whole.
forget_cases=(
  # line | offered | lumoctl asked with
  "lumoctl wifi forget |Class Room|--json wifi list"
  "lumoctl wifi forget Cl|Class Room|--json wifi list"
  "lumoctl wifi forget O||--json wifi list"
  "lumoctl --device usb:1-2 wifi forget |Class Room|--device usb:1-2 --json wifi list"
  "lumoctl --all --jobs 4 wifi forget |Class Room|--all --json wifi list"
  "lumoctl wifi --device usb:1-10 forget C|Class Room|--device usb:1-10 --json wifi list"
)
for case in "${forget_cases[@]}"; do
  IFS='|' read -r line names asked <<<"$case"
  rm -f "$stubs/calls"
  if [[ -n $names ]]; then check "$line" "$names"; else check "$line"; fi
  [[ "$(cat "$stubs/calls" 2>/dev/null)" == "$asked" ]] ||
    fail "'$line' asked lumoctl '$(cat "$stubs/calls" 2>/dev/null)', not '$asked'"
done

# A headset that does not answer in time: nothing is offered, and the shell is not held until
# it would have (the stub would have answered "Class Room" then).
rm -f "$stubs/calls"
LUMOCTL_COMPLETION_TIMEOUT=1 LUMOCTL_STUB_SLEEP=30 check "lumoctl wifi forget "
[[ "$(cat "$stubs/calls")" == "--json wifi list" ]] || fail "the silent headset was not asked"
echo "completion: all offered as expected"
