# bash completion for lumoctl: commands, their words and options, and the USB paths of the
# headsets adb lists for --device.
_lumoctl() {
  local cur prev words cword
  _init_completion || return
  case "$prev" in
    --device)
      local adb
      adb="$(dirname "$(readlink -f "$(command -v lumoctl)")")/adb/adb"
      [[ -x "$adb" ]] || adb=adb
      COMPREPLY=($(compgen -W "$("$adb" devices -l 2>/dev/null | grep -o 'usb:[^ ]*')" -- "$cur"))
      return ;;
    --password-file) _filedir; return ;;
    --jobs) COMPREPLY=($(compgen -W "1 2 4 8 16" -- "$cur")); return ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "--help --json --device --all --jobs --sync --password-file --password-stdin --ota --flash --yes" -- "$cur"))
    return
  fi
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      --device|--jobs|--password-file) ((i++)) ;;
      -*) ;;
      *) command="${words[i]}"; break ;;
    esac
  done
  # A command's own options are offered without a "-" typed first.
  case "$command" in
    "") COMPREPLY=($(compgen -W "devices doctor info volume clock wifi install update" -- "$cur")) ;;
    install) _filedir apk ;;
    volume) COMPREPLY=($(compgen -W "$(seq 0 15)" -- "$cur")) ;;
    clock) COMPREPLY=($(compgen -W "--sync" -- "$cur")) ;;
    update) COMPREPLY=($(compgen -W "--ota --flash --yes" -- "$cur")) ;;
    wifi)
      if [[ "${words[cword-1]}" == wifi ]]; then
        COMPREPLY=($(compgen -W "list on off join forget" -- "$cur"))
      elif [[ "${words[cword-2]}" == join ]]; then
        COMPREPLY=($(compgen -W "--password-file --password-stdin" -- "$cur"))
      fi ;;
  esac
}
complete -F _lumoctl lumoctl
