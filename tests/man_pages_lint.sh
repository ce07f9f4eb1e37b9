#!/usr/bin/env bash
# Every manual page in DIR (files named *.1 to *.8) passes the linter without a
# warning: mandoc -T lint -W warning where mandoc is installed, else man-db's
# man --warnings (groff's warnings). Either one's message, or a failing status,
# fails the test.
#
#   bash tests/man_pages_lint.sh doc/man
set -uo pipefail

dir=${1:?usage: man_pages_lint.sh DIR}
shopt -s nullglob
pages=("$dir"/*.[1-8])
if ((${#pages[@]} == 0)); then
  echo "no manual pages in $dir" >&2
  exit 1
fi

if command -v mandoc >/dev/null; then
  lint() { mandoc -T lint -W warning "$1" 2>&1; }
elif command -v man >/dev/null; then
  lint() { MANWIDTH=80 man --warnings -E UTF-8 -l "$1" 2>&1 >/dev/null; }
else
  echo "neither mandoc nor man is installed (scripts/setup.sh installs mandoc)" >&2
  exit 1
fi

failed=0
for page in "${pages[@]}"; do
  if ! out=$(lint "$page") || [[ -n $out ]]; then
    echo "$page:"
    echo "${out:-(the linter failed without a message)}"
    failed=1
  fi
done
exit "$failed"
