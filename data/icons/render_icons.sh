#!/bin/sh
# Renders the application icon's PNG sizes from app.kavre.recorder.svg (rsvg-convert, from
# Debian's librsvg2-bin). Run it after editing the SVG and commit the results; the build only
# installs them. The 64 px rendering is also the window's icon inside the program.
set -eu
cd "$(dirname "$0")"
for size in 16 32 48 64 128 256; do
    mkdir -p "hicolor/${size}x${size}/apps"
    rsvg-convert -w "$size" -h "$size" -o "hicolor/${size}x${size}/apps/app.kavre.recorder.png" \
        app.kavre.recorder.svg
done
cp hicolor/64x64/apps/app.kavre.recorder.png app.kavre.recorder.png
