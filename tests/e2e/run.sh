#!/usr/bin/env bash
# Browser tests of the report site: Debian's chromium driven by playwright-core.
# Usage: tests/e2e/run.sh [path/to/hitloom]   (default: build/hitloom)
# Needs: node and the npm packages (scripts/setup), /usr/bin/chromium, a built hitloom with the
# import verb. Screenshots land in test-artifacts/e2e/.
set -euo pipefail
cd "$(dirname "$0")/../.."
binary="${1:-${HITLOOM_BINARY:-build/hitloom}}"
[ -x "$binary" ] || { echo "e2e: no executable at $binary" >&2; exit 1; }
[ -x /usr/bin/chromium ] || { echo "e2e: /usr/bin/chromium is missing" >&2; exit 1; }
[ -d node_modules/playwright-core ] || { echo "e2e: run scripts/setup first (playwright-core)" >&2; exit 1; }
mkdir -p test-artifacts/e2e
exec node tests/e2e/e2e.mjs "$(realpath "$binary")"
