#!/usr/bin/env bash
# The demonstration: filled in as the executable grows.
set -euo pipefail
echo "Built: build/windows/bin and build/native/bin"
