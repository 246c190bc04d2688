#!/usr/bin/env bash
# Runs qiractl's bash completion on command lines as typed so far (the last
# word is the one being completed) in a directory of known files, and
# compares the candidates it offers.
# Usage: bash_completion_test.sh <completion file>
set -u
source "$1"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
touch users.csv export.csv ./-odd.csv
mkdir REDIZOVOD

failures=0
# check "<expected candidates, sorted, blank-separated>" word...
check() {
  local expected=$1
  shift
  COMP_WORDS=(qiractl "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qiractl
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ')
  got=${got% }
  got=${got# }
  if [[ "$got" != "$expected" ]]; then
    echo "qiractl $*<TAB>: expected «$expected», got «$got»"
    failures=$((failures + 1))
  fi
}

all="-backup -checkimport -checkstore -exist -existalias -export -help -import -importrejects -quotareport -restore -version"
check "$all" -
check "-exist -existalias -export" -ex
check "-import -importrejects" -imp
check "-version" -v
check "-help" -h
check "" -x
check "users.csv" -import u
check "users.csv" -IMPORT u
check "export.csv" /backup e
check "users.csv" -restore u
check "-checkimport -checkstore" -check
check "-odd.csv REDIZOVOD export.csv users.csv" -export ""
check "users.csv" u
check "" -exist ""
check "" -existalias 555
check "users.csv" -existalias -import u
# After "--" a word starting with "-" is a file name, not a keyword.
check "-odd.csv" -export -- -
check "$all" -export users.csv -

if ((failures > 0)); then
  exit 1
fi
echo "completion: all command lines give their candidates"
