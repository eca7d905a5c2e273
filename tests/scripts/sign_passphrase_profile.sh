#!/usr/bin/env bash
# The signing profile of sign_profile.sh with its keys under a passphrase:
# sign_passphrase_profile.sh OUT, the passphrase in $ZQ_PASS.
set -euo pipefail
bash "$(dirname "$0")/sign_profile.sh" "$1"
"$ZENQ" profile passphrase --passout env:ZQ_PASS >/dev/null
