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

# Completes the words of `line` (the last one being typed) and prints what is offered.
offered() {
  local line=$1
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _lumoctl lumoctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>&1 || true
  echo "${COMPREPLY[*]}"
}

check() {
  local line=$1 expected=$2 got
  got=$(offered "$line")
  [[ $got == "$expected" ]] || fail "'$line' offers '$got', not '$expected'"
}

check "lumoctl " "devices doctor info volume clock wifi install update"
check "lumoctl cl" "clock"
check "lumoctl clock " "--sync"
check "lumoctl update " "--ota --flash --yes"
check "lumoctl --json update --f" "--flash"
check "lumoctl wifi " "list on off join forget"
check "lumoctl wifi join Home " "--password-file --password-stdin"
check "lumoctl volume 1" "1 10 11 12 13 14 15"
check "lumoctl --j" "--json --jobs"
echo "completion: all offered as expected"
