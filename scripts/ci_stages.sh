# Sourced by the CI stage scripts: `stage NAME COMMAND...` runs a command
# under a heading and notes its time; `print_stages TITLE` lists the times.
summary=()
stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "== $name"
  "$@"
  summary+=("$(printf '%-52s %5d s' "$name" $((SECONDS - start)))")
}

print_stages() {
  echo "== $1"
  printf '%s\n' "${summary[@]}"
}
