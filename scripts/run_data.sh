# Where run.sh and terminal.sh keep chats and search traces; sourced by them (and by their
# test), never run alone. The data lives where the desktop app keeps its own,
# ${XDG_DATA_HOME:-~/.local/share}/Kestrane, so deleting a build folder loses no chat. Its
# lines begin with RUN_SAYS, as run_model.sh's do.
#
# run_data_folder           prints that folder (XDG_DATA_HOME counts only when absolute).
# run_data_chat_db_given ARGS...
#                           prints the chat database the user named: the last --chat-db on
#                           the command line, else CHAT_DB; nothing when neither was given.
# run_data_prepare OLD_DB ARGS...
#                           sets CHAT_DB (unless the user named a database) and
#                           SEARCH_TRACE_DIR (unless set) to the data folder's, and moves a
#                           database an earlier run left at OLD_DB there once.

source "$(dirname "${BASH_SOURCE[0]}")/run_model.sh"

run_data_folder() {
  local base="${XDG_DATA_HOME:-}"
  if [[ "$base" != /* ]]; then base="$HOME/.local/share"; fi
  printf '%s\n' "$base/Kestrane"
}

run_data_chat_db_given() { run_option_given --chat-db "${CHAT_DB:-}" "$@"; }

# Moves OLD (with its -wal and -shm files) to NEW unless NEW exists or a backend still holds
# its lock on OLD. The main file goes last and through a temporary name, so an interrupted
# move is simply done again on the next start and never leaves a partial NEW behind.
run_data_move_old_db() {
  local old="$1" new="$2" suffix
  [ -f "$old" ] || return 0
  if [ -e "$new" ]; then
    echo "${RUN_SAYS:-run}: an older chat database is left at $old; chats are kept in $new" >&2
    return 0
  fi
  if ! flock -n "$old" true 2>/dev/null; then
    echo "${RUN_SAYS:-run}: the chat database at $old is in use, so it stays there for now" >&2
    return 0
  fi
  mkdir -p -- "$(dirname -- "$new")" || return
  for suffix in -wal -shm; do
    if [ -e "$old$suffix" ]; then mv -f -- "$old$suffix" "$new$suffix" || return; fi
  done
  mv -f -- "$old" "$new.moving" && mv -f -- "$new.moving" "$new" || return
  rm -f -- "$old.lock"
  echo "${RUN_SAYS:-run}: moved the chat database from $old to $new" >&2
}

run_data_prepare() {
  local old="$1" data
  shift
  data=$(run_data_folder)
  if [ -z "$(run_data_chat_db_given "$@")" ]; then
    run_data_move_old_db "$old" "$data/chats/gemma4_chats.sqlite" || return
    export CHAT_DB="$data/chats/gemma4_chats.sqlite"
  fi
  export SEARCH_TRACE_DIR="${SEARCH_TRACE_DIR-$data/search-traces}"
}
