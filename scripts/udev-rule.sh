#!/usr/bin/env bash
# Prints the udev rule of data/udev/70-isp-hidraw.rules with the USB vendor
# identifier of a settings file ([usb] vendor_id) in place of its placeholder vvvv.
#
#   scripts/udev-rule.sh SETTINGS.toml | sudo tee /etc/udev/rules.d/70-isp-hidraw.rules
set -euo pipefail
if [ $# -ne 1 ] || [ ! -r "$1" ]; then
  echo "usage: $0 SETTINGS.toml" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")/.." && pwd)"
# vendor_id inside the [usb] table: decimal or 0x hex.
value="$(awk '
  /^[[:space:]]*\[/ { in_usb = ($0 ~ /^[[:space:]]*\[usb\][[:space:]]*(#.*)?$/) ; next }
  in_usb && $0 ~ /^[[:space:]]*vendor_id[[:space:]]*=/ {
    sub(/^[^=]*=[[:space:]]*/, ""); sub(/[[:space:]]*(#.*)?$/, ""); print; exit
  }' "$1")"
if [ -z "$value" ]; then
  echo "$0: no [usb] vendor_id in $1" >&2
  exit 1
fi
if ! [[ "$value" =~ ^(0[xX][0-9a-fA-F]+|[0-9]+)$ ]] || (( value < 1 || value > 0xFFFF )); then
  echo "$0: [usb] vendor_id in $1 is not a vendor identifier" >&2
  exit 1
fi
vendor="$(printf '%04x' "$((value))")"
sed "s/\"vvvv\"/\"$vendor\"/" "$here/data/udev/70-isp-hidraw.rules"
