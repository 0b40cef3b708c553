# Helpers shared by the benchmark scripts (sourced, not run).

# Prints "wall cpu" seconds of a command (cpu = user + system, children included).
# Uses $work/time as scratch.
timed() {
  /usr/bin/time -o "$work/time" -f "%e %U %S" "$@" >/dev/null 2>&1
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' "$work/time"
}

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
