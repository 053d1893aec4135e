#!/usr/bin/env bash
# Which model scripts/run.sh starts, case by case, through the functions it sources.
#   run_model_test.sh <repository root> <a gemma4 .gguf> <a gemma4-assistant .gguf>
set -uo pipefail
ROOT=$(realpath "$1") GEMMA=$(realpath "$2") DRAFTER=$(realpath "$3")
source "$ROOT/scripts/run_model.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/default-empty" "$tmp/default-full" "$tmp/with-model" "$tmp/empty" \
  "$tmp/drafter-only" "$tmp/space dir"
cp "$GEMMA" "$tmp/default-full/model.gguf"
cp "$GEMMA" "$tmp/with-model/model.gguf"
cp "$GEMMA" "$tmp/space dir/model.gguf"
cp "$DRAFTER" "$tmp/drafter-only/drafter.gguf"
echo "not a model" >"$tmp/empty/notes.txt"
printf 'GGUFxxxx' >"$tmp/fake.gguf"
cd "$tmp"

failures=0
# check NAME EXPECTED_STATUS EXPECTED_OUTPUT GIVEN DEFAULT_FOLDER: for status 2 the expected
# output is text the error line must contain.
check() {
  local name=$1 want_status=$2 want=$3 given=$4 default=$5 out err status=0
  out=$(run_model_resolve "$given" "$default" 2>"$tmp/err") || status=$?
  err=$(cat "$tmp/err")
  if ((status != want_status)); then
    echo "FAIL $name: status $status, wanted $want_status (out '$out', err '$err')"
    failures=$((failures + 1))
  elif ((status == 0)) && [ "$out" != "$want" ]; then
    echo "FAIL $name: chose '$out', wanted '$want'"
    failures=$((failures + 1))
  elif ((status != 0)) && { [[ "$err" != *"$want"* ]] || [ "$(wc -l <<<"$err")" != 1 ]; }; then
    echo "FAIL $name: error '$err' should be one line naming '$want'"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

#     name                               status  chosen / named                given                   default folder
check "nothing given, no model -> demo"  0 ""                               ""                      "$tmp/default-empty"
check "nothing given, missing default"   0 ""                               ""                      "$tmp/no-such-default"
check "nothing given, default has one"   0 "$tmp/default-full"              ""                      "$tmp/default-full"
check ".gguf file -> that file"          0 "$tmp/with-model/model.gguf"     "$tmp/with-model/model.gguf" "$tmp/default-full"
check "folder with a .gguf -> it"        0 "$tmp/with-model"                "$tmp/with-model"       "$tmp/default-empty"
check "relative path, made absolute"     0 "$tmp/with-model"                "with-model"            "$tmp/default-empty"
check "folder name with a space"         0 "$tmp/space dir"                 "$tmp/space dir"        "$tmp/default-empty"
check "missing path"                     2 "$tmp/missing"                   "$tmp/missing"          "$tmp/default-full"
check "empty folder"                     2 "$tmp/empty"                     "$tmp/empty"            "$tmp/default-full"
check "/etc/passwd"                      2 "/etc/passwd"                    "/etc/passwd"           "$tmp/default-full"
check "not a GGUF despite the name"      2 "$tmp/fake.gguf"                 "$tmp/fake.gguf"        "$tmp/default-full"
check "a drafter is not a model"         2 "$tmp/drafter-only"              "$tmp/drafter-only"     "$tmp/default-full"

# Which path was given: the last --model wins over MODEL.
given_is() {
  local name=$1 want=$2 got
  shift 2
  got=$(run_model_given "$@")
  if [ "$got" = "$want" ]; then echo "ok   $name"; else
    echo "FAIL $name: got '$got', wanted '$want'"
    failures=$((failures + 1))
  fi
}
given_is "neither"             ""       --port 9000
MODEL=/from/env given_is "MODEL only" /from/env --port 9000
MODEL=/from/env given_is "--model wins" /a --model /a
given_is "--model=path"        /b       --model=/b
given_is "last --model wins"   /d       --model /c --model=/d

exit $((failures > 0))
