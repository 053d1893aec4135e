# Which model scripts/run.sh starts; sourced by run.sh (and by its test), never run alone.
# Its lines begin with RUN_SAYS (the sourcing script's name, "run" unless it sets another).
#
# run_option_given OPTION FALLBACK ARGS...
#                           prints the value of the last OPTION among ARGS, else FALLBACK.
# run_model_given ARGS...   prints the model the user named: the last --model on the command
#                           line, else MODEL; nothing when neither was given.
# run_model_resolve GIVEN DEFAULT_FOLDER
#                           prints the model to start as an absolute path, or nothing for the
#                           demo model (only when nothing was given and DEFAULT_FOLDER holds no
#                           .gguf). A given path that is missing or holds no Gemma 4 .gguf is an
#                           error: one line on stderr naming the path, status 2.
# run_model_other_args ARGS...
#                           sets RUN_MODEL_ARGS to ARGS without any --model option.
# run_model_make_demo BUILD RUNTIME
#                           (re)makes the demo model and prints its folder.

# The value of the last OPTION (--name VALUE or --name=VALUE) among ARGS, else FALLBACK.
run_option_given() {
  local option="$1" value="$2" i
  shift 2
  local args=("$@")
  for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[$i]}" in
      "$option") if ((i + 1 < ${#args[@]})); then value="${args[$((i + 1))]}"; fi ;;
      "$option"=*) value="${args[$i]#"$option"=}" ;;
    esac
  done
  printf '%s' "$value"
}

run_model_given() { run_option_given --model "${MODEL:-}" "$@"; }

# A GGUF file (by its magic) whose general.architecture, among the first keys, is the string
# "gemma4" (type 8, length 6); a "gemma4-assistant" drafter is not a model to start.
run_model_is_gemma4_gguf() {
  [ -f "$1" ] && [ -r "$1" ] || return 1
  [ "$(head -c 4 -- "$1" 2>/dev/null)" = "GGUF" ] || return 1
  head -c 4096 -- "$1" |
    LC_ALL=C grep -aqP 'general\.architecture\x08\x00\x00\x00\x06\x00{7}gemma4'
}

# The folder's model files: every .gguf except projectors.
run_model_folder_has_gemma4() {
  local f
  for f in "$1"/*.gguf; do
    case "$(basename -- "$f")" in mmproj*) continue ;; esac
    if run_model_is_gemma4_gguf "$f"; then return 0; fi
  done
  return 1
}

run_model_resolve() {
  local given="$1" default_folder="$2" path
  if [ -z "$given" ]; then
    if [ -d "$default_folder" ] && run_model_folder_has_gemma4 "$default_folder"; then
      realpath -- "$default_folder"
    fi
    return 0
  fi
  path=$(realpath -m -- "$given")
  if [ ! -e "$path" ]; then
    echo "${RUN_SAYS:-run}: model path $given does not exist" >&2
    return 2
  fi
  if [ -d "$path" ]; then
    if run_model_folder_has_gemma4 "$path"; then
      printf '%s\n' "$path"
      return 0
    fi
    echo "${RUN_SAYS:-run}: model folder $given holds no Gemma 4 .gguf file" >&2
    return 2
  fi
  if [[ "$path" == *.gguf ]] && run_model_is_gemma4_gguf "$path"; then
    printf '%s\n' "$path"
    return 0
  fi
  echo "${RUN_SAYS:-run}: $given is not a Gemma 4 .gguf file or a folder holding one" >&2
  return 2
}

run_model_other_args() {
  local args=("$@") i
  RUN_MODEL_ARGS=()
  for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[$i]}" in
      --model) i=$((i + 1)) ;;
      --model=*) ;;
      *) RUN_MODEL_ARGS+=("${args[$i]}") ;;
    esac
  done
}

run_model_make_demo() {
  local demo="$2/models/demo-random-weights"
  # Remade on every start, so a demo model left by an older build is replaced.
  "$1/tools/make_test_model/make_test_model" --preset demo --out "$demo" >/dev/null || return
  rm -f "$demo/gemma4-tiny.gguf"
  printf '%s\n' "$demo"
}
