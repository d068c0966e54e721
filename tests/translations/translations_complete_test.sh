#!/usr/bin/env bash
# Every text of the client has a finished translation in every language: the .ts files are
# refreshed from the code (into copies) as `update_translations` would, and lrelease must find
# no text unfinished and none left out.
# usage: translations_complete_test.sh CMAKE GENERATOR PROJECT_CMAKE LUPDATE LRELEASE TS...
set -euo pipefail
cmake=$1 generator=$2 project=$3 lupdate=$4 lrelease=$5
shift 5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" -DIN_FILE="$project" -DOUT_FILE="$work/project.json" -P "$generator" >/dev/null
for ts in "$@"; do
  copy="$work/$(basename "$ts")"
  cp "$ts" "$copy"
  "$lupdate" -project "$work/project.json" -no-obsolete -locations none \
    -tr-function-alias QT_TRANSLATE_NOOP+=LUMO_TRANSLATE_NOOP -ts "$copy" >"$work/lupdate.log" 2>&1 ||
    fail "lupdate failed on $ts: $(cat "$work/lupdate.log")"
  report=$("$lrelease" "$copy" -qm "$work/out.qm" 2>&1) || fail "lrelease failed on $ts: $report"
  grep -Eq 'Generated [0-9]+ translation\(s\) \([0-9]+ finished and 0 unfinished\)' <<<"$report" ||
    fail "$(basename "$ts") has unfinished translations: $report"
  if grep -Eq 'Ignored [1-9][0-9]* untranslated' <<<"$report"; then
    fail "$(basename "$ts") leaves texts untranslated: $report"
  fi
  # A text the code has and the file has not comes in as new: the file is behind the code.
  grep -qF '(0 new and ' "$work/lupdate.log" || fail "$(basename "$ts") lacks texts of the code: $(cat "$work/lupdate.log")"
done
echo "translations complete: $*"
