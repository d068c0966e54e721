# bash completion for lumoctl: commands, their words and options, the USB paths and the
# Wi-Fi addresses of the headsets adb lists for --device, and the networks the headset has
# saved for wifi forget.

# The names of the saved networks, one a line, from `lumoctl <options given> --json wifi list`.
# The headset's answer is hostile data: lumoctl is stopped after LUMOCTL_COMPLETION_TIMEOUT
# seconds (default 3; killed a second later if it does not stop), so a silent headset cannot
# hold the shell; at most 1 MiB of its output is read; names that no command line could carry
# (control characters, line ends, text that is not Unicode) are left out.
_lumoctl_saved_networks() {
  local bound=${LUMOCTL_COMPLETION_TIMEOUT:-3}
  # 0 would be no bound at all.
  [[ $bound =~ ^[0-9]+([.][0-9]+)?$ && ! $bound =~ ^0*([.]0*)?$ ]] || bound=3
  command -v python3 >/dev/null || return
  timeout --kill-after=1 "$bound" lumoctl "$@" --json wifi list </dev/null 2>/dev/null |
    python3 -I -c '
import json, sys
names = {}
for line in sys.stdin.buffer.read(1 << 20).splitlines():
    try:
        answer = json.loads(line)
    except (ValueError, RecursionError):
        continue
    networks = answer.get("networks") if isinstance(answer, dict) else None
    for network in networks if isinstance(networks, list) else []:
        if not isinstance(network, dict) or network.get("saved") is not True:
            continue
        name = network.get("ssid")
        if isinstance(name, str) and name and name.isprintable():
            try:
                names[name.encode("utf-8")] = True
            except UnicodeEncodeError:
                pass
for name in names:
    sys.stdout.buffer.write(name + b"\n")
' 2>/dev/null
}

_lumoctl() {
  # USB paths hold ":", which bash splits words at: kept whole here, and taken off again from
  # what is offered (__ltrim_colon_completions), since bash replaces only what follows the ":".
  local cur prev words cword split
  _init_completion -s -n : || return
  case "$prev" in
    --device)
      local adb
      adb="$(dirname "$(readlink -f "$(command -v lumoctl)")")/adb/adb"
      [[ -x "$adb" ]] || adb=adb
      # USB paths, and the "address:port" serials of devices adb reaches over TCP.
      COMPREPLY=($(compgen -W "$("$adb" devices -l 2>/dev/null |
        grep -oE 'usb:[^ ]*|^[0-9]+([.][0-9]+){3}:[0-9]+')" -- "$cur"))
      __ltrim_colon_completions "$cur"
      return ;;
    --password-file) _filedir; return ;;
    --jobs) COMPREPLY=($(compgen -W "1 2 4 8 16" -- "$cur")); return ;;
    --timeout) COMPREPLY=($(compgen -W "5 10 30 60" -- "$cur")); return ;;
  esac
  $split && return
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "--help --version --json --device --all --jobs --timeout --quiet --verbose --sync --password-file --password-stdin --ota --flash --yes" -- "$cur"))
    return
  fi
  # The command, and the headsets chosen (which wifi forget asks for their saved networks),
  # wherever they stand on the line.
  local command="" selection=() i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      --device) selection+=(--device "${words[i + 1]}"); ((i++)) ;;
      --device=*|--all) selection+=("${words[i]}") ;;
      --jobs|--timeout|--password-file) ((i++)) ;;
      -*) ;;
      *) [[ -n $command ]] || command="${words[i]}" ;;
    esac
  done
  # A command's own options are offered without a "-" typed first.
  case "$command" in
    "") COMPREPLY=($(compgen -W "devices doctor info volume clock wifi wireless install update help" -- "$cur")) ;;
    help)
      [[ "${words[cword-1]}" == help ]] &&
        COMPREPLY=($(compgen -W "devices doctor info volume clock wifi wireless install update" -- "$cur")) ;;
    wireless)
      [[ "${words[cword-1]}" == wireless ]] &&
        COMPREPLY=($(compgen -W "on off pair status" -- "$cur")) ;;
    install) _filedir apk ;;
    volume) COMPREPLY=($(compgen -W "$(seq 0 15)" -- "$cur")) ;;
    clock) COMPREPLY=($(compgen -W "--sync" -- "$cur")) ;;
    update) COMPREPLY=($(compgen -W "--ota --flash --yes" -- "$cur")) ;;
    wifi)
      if [[ "${words[cword-1]}" == wifi ]]; then
        COMPREPLY=($(compgen -W "list on off join forget" -- "$cur"))
      elif [[ "${words[cword-2]}" == join ]]; then
        COMPREPLY=($(compgen -W "--password-file --password-stdin" -- "$cur"))
      elif [[ "${words[cword-1]}" == forget ]]; then
        # Matched against the name as typed so far, without its quotes and backslashes; bash
        # quotes each name it puts in (a name with blanks stays one argument), as it does
        # file names.
        local typed=$cur name
        case $typed in
          \'*|\"*) typed=${typed:1} ;;
          *) typed=$(sed 's/\\\(.\)/\1/g' <<<"$typed") ;;
        esac
        compopt -o filenames 2>/dev/null
        while IFS= read -r name; do
          [[ $name == "$typed"* ]] && COMPREPLY+=("$name")
        done < <(_lumoctl_saved_networks "${selection[@]}")
        __ltrim_colon_completions "$cur"
      fi ;;
  esac
}
complete -F _lumoctl lumoctl
