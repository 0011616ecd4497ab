#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every source file of the repository names its licence in an SPDX line near its top (the first
# line, or the second after a #! line). Prints each file that does not and exits 1; with --fix,
# adds the line to those files instead.
#   spdx_headers.sh SOURCE_DIR [--fix]
set -euo pipefail
root=$1
fix=${2:-}
tag="SPDX-License-Identifier: GPL-3.0-or-later"
cd "$root"

missing=0
while IFS= read -r -d '' file; do
  case "$file" in
    *.cpp | *.hpp | *.c | *.h) comment="// $tag" ;;
    *CMakeLists.txt | *.cmake | *.py | *.sh | *.sh.in) comment="# $tag" ;;
    scripts/* | tools/*/*)
      head -c 2 "$file" | grep -q '^#!' || continue
      comment="# $tag" ;;
    *) continue ;;
  esac
  head -n 2 "$file" | grep -q "SPDX-License-Identifier:" && continue
  if [ "$fix" = "--fix" ]; then
    if head -c 2 "$file" | grep -q '^#!'; then
      sed -i "1a $comment" "$file"
    else
      sed -i "1i $comment" "$file"
    fi
  else
    echo "no SPDX licence line: $file"
    missing=1
  fi
done < <(git ls-files -z --cached --others --exclude-standard -- ':!third_party')
exit $missing
