# Sourced by scripts/run: how the bot reads its command line, as far as the script needs it.
# tests/internal/app/run_script_test.cpp holds these to what the built bot does.

# The settings file the bot will load for these arguments, by the same rule as the bot: 0 .env,
# 1 ../docker/prod.env, else prod.env, relative to cmd/; printed relative to the repository.
# A value the bot cannot read ends it before any file is read.
settings_file() {
  local env_flag=-1 args=("$@") i=0 a v neg
  while [ $i -lt ${#args[@]} ]; do
    a="${args[$i]}"
    case "$a" in
      --) break ;;
      -env=* | --env=*) env_flag="${a#*=}" ;;
      -env | --env)
        i=$((i + 1))
        env_flag="${args[$i]:-}"
        ;;
      -?*) ;;
      *) break ;;
    esac
    i=$((i + 1))
  done
  # Only 0 and 1 matter, however they are written (01, +1, 0x1, 0b1, 0o1, 0_1).
  v="${env_flag//_/}"
  neg=false
  case "$v" in
    -*) neg=true; v="${v:1}" ;;
    +*) v="${v:1}" ;;
  esac
  case "$v" in 0[xXbBoO]?*) v="${v:2}" ;; esac
  while [ "${v:0:1}" = "0" ]; do v="${v:1}"; done
  if [[ "$env_flag" =~ ^[-+]?[0-9xXbBoOa-fA-F_]+$ ]]; then
    if [ -z "$v" ]; then
      env_flag=0
    elif [ "$v" = "1" ] && ! $neg; then
      env_flag=1
    fi
  fi
  case "$env_flag" in
    0) printf '%s\n' "cmd/.env" ;;
    1) printf '%s\n' "docker/prod.env" ;;
    *) printf '%s\n' "cmd/prod.env" ;;
  esac
}

# Whether the arguments ask the bot for its usage (it then reads no file).
wants_help() {
  local a
  for a in "$@"; do
    case "$a" in
      --) break ;;
      -h | -help | --help | -h=* | -help=* | --help=*) return 0 ;;
    esac
  done
  return 1
}
