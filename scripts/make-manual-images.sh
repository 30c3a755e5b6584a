#!/usr/bin/env bash
# Renders the manual's pictures from the real editor into docs/manual/images as PDF pages, the
# form groff's PDF output embeds. Needs an X display (runs itself under xvfb-run when none is set)
# and ghostscript.
# Usage: scripts/make-manual-images.sh [build folder]   (default: /tmp/nalvo-make-manual-images)
source "$(dirname "$0")/common.sh"
build="${1:-/tmp/nalvo-make-manual-images}"
images="$NALVO_ROOT/docs/manual/images"

nalvo_configure "$build" -DNALVO_BUILD_TESTS=OFF -DNALVO_BUILD_BENCHMARKS=OFF -DNALVO_BUILD_PLUGIN=OFF >/dev/null
cmake --build "$build" --target nalvo_make_manual_images -j "$NALVO_JOBS"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
tool="$build/scripts/make-manual-images/nalvo_make_manual_images"
if [ -n "${DISPLAY:-}" ]; then
    "$tool" "$NALVO_ROOT/resources/factory" "$scratch"
else
    xvfb-run -a -s "-screen 0 1920x1080x24" "$tool" "$NALVO_ROOT/resources/factory" "$scratch"
fi

mkdir -p "$images"
viewjpeg="$(find /usr/share/ghostscript -name viewjpeg.ps | head -1)"
for jpeg in "$scratch"/*.jpg; do
    name="$(basename "$jpeg" .jpg)"
    # One page exactly the size of the picture (at 144 dpi, so 2x pictures keep the window's size in points).
    gs -q -dNOPAUSE -dBATCH -dSAFER --permit-file-read="$scratch/" -sDEVICE=pdfwrite -r144 -o "$images/$name.pdf" "$viewjpeg" \
        -c "($jpeg) << /PageSize 2 index viewJPEGgetsize 2 array astore >> setpagedevice viewJPEG"
    echo "$images/$name.pdf"
done
