#!/usr/bin/env bash
# Device knowledge is data: the step files of the engine ask the device registry
# (src/core/device_registry.*) and the tables (families, size classes) which
# devices behave how, and never compare a device type, a loader kind or a loader
# model with a number. This check fails, naming the lines, when one does.
#
#   scripts/check-type-literals.sh            the engine's step files
#   scripts/check-type-literals.sh FILE...    the given files
set -euo pipefail
cd "$(dirname "$0")/.."

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  for f in src/engine/*.cpp; do
    case "$(basename "$f")" in
      families.cpp) ;;  # the family table itself
      *) files+=("$f") ;;
    esac
  done
fi

# A name that holds a device type, a loader kind or a model: DeviceType,
# type, imageType, reported, LoaderKind(), kind, Model, ReportedDeviceType ...
name='[A-Za-z_][A-Za-z_0-9]*([Tt]ype|[Kk]ind|[Mm]odel|[Rr]eported)[A-Za-z_0-9]*(\(\))?|([Tt]ype|[Kk]ind|[Mm]odel|[Rr]eported)[A-Za-z_0-9]*(\(\))?'
op='(==|!=|<=|>=|<|>)'
patterns=(
  "(^|[^A-Za-z_0-9])(${name})[[:space:]]*${op}[[:space:]]*[0-9]"  # type == 199
  "[^A-Za-z_0-9.][0-9]+[[:space:]]*${op}[[:space:]]*(${name})"     # 166 <= type
  "switch[[:space:]]*\\([[:space:]]*([A-Za-z_0-9]+(\\.|->))*(${name})[[:space:]]*\\)"  # switch (type) { case 2: ...
  "\\.Has\\([[:space:]]*[0-9]+[[:space:]]*\\)"                      # presence.Has(100)
)

found=0
for f in "${files[@]}"; do
  for p in "${patterns[@]}"; do
    # Comments say what they like.
    if hits=$(sed -e 's#//.*$##' "$f" | grep -nE "$p"); then
      while IFS= read -r line; do
        echo "$f:$line"
        found=1
      done <<< "$hits"
    fi
  done
done

if [ "$found" -ne 0 ]; then
  echo "check-type-literals: device types, loader kinds and models are compared with numbers above;" >&2
  echo "name the set in src/core/device_registry.* or add a row to a table instead." >&2
  exit 1
fi
echo "check-type-literals: ${#files[@]} files, no type literals"
