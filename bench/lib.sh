# Helpers shared by the benchmark scripts (sourced, not run).

# Prints "wall cpu" seconds of a command (cpu = user + system, children included).
# Uses $work/time as scratch.
timed() {
  /usr/bin/time -o "$work/time" -f "%e %U %S" "$@" >/dev/null 2>&1
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' "$work/time"
}

# Runs a command (a shell function too) and prints its output followed by the
# bytes it handed to write calls (wchar) and sent to the storage (write_bytes),
# its children included: a process's counters take in those of the children it
# has waited for, so the subshell reads its own before and after. Uses
# $work/io and $work/out.
with_io() (
  me=$BASHPID
  counters() { awk '/^wchar:/{w=$2} /^write_bytes:/{b=$2} END{print w, b}' "/proc/$me/io" >"$work/io"; }
  counters
  read -r w0 b0 <"$work/io"
  "$@" >"$work/out"
  counters
  read -r w1 b1 <"$work/io"
  echo "$(cat "$work/out") $((w1 - w0)) $((b1 - b0))"
)

# Apparent size in bytes of a folder.
bytes_in() { du -sb --apparent-size "$1" | cut -f1; }

# Fails unless the tree $2 holds exactly the tree $1.
same_tree() { diff -rq "$1" "$2" >/dev/null || { echo "restored copy differs: $3" >&2; exit 1; }; }

# The peers: restic (its encryption cannot be turned off) and borg without
# encryption; neither compresses.
peers_setup() {
  command -v restic >/dev/null && command -v borg >/dev/null ||
    { echo "needs restic and borgbackup (scripts/setup)" >&2; exit 2; }
  export RESTIC_PASSWORD="bench-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
  export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
  export BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
}
