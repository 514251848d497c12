#!/usr/bin/env bash
# Applies .clang-format to every C++ file of the project (--check only reports).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(-i)
[ "${1:-}" = "--check" ] && mode=(--dry-run --Werror)
git ls-files '*.cpp' '*.hpp' | xargs -r clang-format "${mode[@]}"
