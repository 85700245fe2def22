#!/usr/bin/env bash
# The install step of a fresh machine, rehearsed without touching this one: with the three build
# libraries taken as missing, the dry run names them, and installs them (the build needs them)
# apart from an optional package taken as missing too; with an unknown name taken as missing,
# nothing changes. Exit status 0 when all holds.
set -euo pipefail
script="$1"
output=$(QUARVEL_ASSUME_MISSING="libtbb-dev libcli11-dev libteem-dev calculix-ccx" bash "$script" --dry-run)
echo "$output"
fail() { echo "FAILED: $1"; exit 1; }
grep -qx "would run: apt-get update -qq" <<<"$output" || fail "no apt-get update"
required=$(grep "would run: apt-get install" <<<"$output" | head -1)
for package in libcli11-dev libtbb-dev libteem-dev; do
  grep -qw -- "$package" <<<"$required" || fail "$package is not installed with the build's packages"
done
grep -qw calculix-ccx <<<"$required" && fail "an optional package is installed with the build's packages"
grep "would run: apt-get install" <<<"$output" | tail -1 | grep -qw calculix-ccx || fail "calculix-ccx is not installed"
# Whatever this machine lacks besides is listed too; a name outside the list changes nothing.
quiet=$(QUARVEL_ASSUME_MISSING="not-a-package" bash "$script" --dry-run)
grep -qw not-a-package <<<"$quiet" && fail "a name outside the list was installed"
echo "ok"
