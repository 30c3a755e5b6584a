#!/bin/sh
# Renders every embedded picture into resources/images/{tutorial,panel}.
# Usage: scripts/make-images.sh [build folder]   (default: /tmp/nalvo-make-images)
set -e
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-/tmp/nalvo-make-images}
cmake -S "$here/make-images" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6
"$build/nalvo_make_images_artefacts/Release/nalvo_make_images" "$repo/resources/images"
