#!/usr/bin/env bash
# Rebuilds the factory content in resources/factory: synthesises the materials, then writes the
# presets and shapes through the instrument's own code.
# Usage: scripts/make-factory.sh [build folder]   (default: /tmp/nalvo-make-factory)
source "$(dirname "$0")/common.sh"
build="${1:-/tmp/nalvo-make-factory}"
factory="$NALVO_ROOT/resources/factory"

python3 "$NALVO_ROOT/scripts/make-factory-materials.py" "$factory"
nalvo_configure "$build" -DNALVO_BUILD_TESTS=OFF -DNALVO_BUILD_BENCHMARKS=OFF -DNALVO_BUILD_PLUGIN=OFF >/dev/null
cmake --build "$build" --target nalvo_make_factory -j "$NALVO_JOBS"
"$build/scripts/make-factory/nalvo_make_factory" "$factory"
