#!/usr/bin/env bash
# The type-literal check fails on a file that compares types with numbers, and
# names exactly the offending lines.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
fixture="$root/tests/scripts/type_literal_fixture.cpp"

out=$(bash "$root/scripts/check-type-literals.sh" "$fixture" 2>/dev/null)
status=$?
if [ "$status" -eq 0 ]; then
  echo "the check passed a file that compares types with numbers"; exit 1
fi
expected=$(grep -n 'BAD' "$fixture" | cut -d: -f1 | sort -n | uniq)
reported=$(printf '%s\n' "$out" | sed -n "s#^$fixture:\([0-9]*\):.*#\1#p" | sort -n | uniq)
if [ "$expected" != "$reported" ]; then
  echo "expected the lines:"; echo "$expected"; echo "reported:"; echo "$reported"; exit 1
fi
echo "the check refuses the fixture's $(echo "$expected" | wc -l) bad lines and no other"
