# Shared setup of the photograph benchmarks; sourced, not run.
#
# bench_install PACKAGE...   installs the Debian packages that are missing,
#                            as root or through sudo (the benchmarks' own
#                            setup; the test command never needs them).
# bench_photo WORK MIN_PX    picks the largest photograph under
#                            /usr/share/backgrounds/mate, upscales it to
#                            4256 x 2832 when it has fewer than MIN_PX
#                            pixels (and says so), and writes it as the binary
#                            PPM WORK/photo.ppm; sets $ppm to that path.

bench_install() {
    local missing=() pkg status
    for pkg in "$@"; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
        [[ "$status" == "installed" ]] || missing+=("$pkg")
    done
    ((${#missing[@]})) || return 0
    echo "installing ${missing[*]}" >&2
    local as_root=()
    if [[ "$(id -u)" -ne 0 ]]; then
        command -v sudo >/dev/null 2>&1 || { echo "need root or sudo to install ${missing[*]}" >&2; return 1; }
        as_root=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    if ! "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
        "${as_root[@]}" apt-get update
        "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

bench_photo() {
    local work="$1" min_px="$2" convert=/usr/bin/convert identify=/usr/bin/identify
    local tool best="" best_px=0 file size w h
    for tool in "$convert" "$identify"; do
        [[ -x "$tool" ]] || { echo "$tool is missing" >&2; return 1; }
    done
    mkdir -p "$work"
    while IFS= read -r -d '' file; do
        size=$("$identify" -format '%w %h\n' "$file" 2>/dev/null | head -n 1) || continue
        read -r w h <<<"$size" || continue
        [[ -n "${w:-}" && -n "${h:-}" ]] || continue
        if ((w * h > best_px)); then
            best="$file" best_px=$((w * h))
        fi
    done < <(find /usr/share/backgrounds/mate -type f \( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.png' \) -print0 | sort -z)
    [[ -n "$best" ]] || { echo "no photographs found under /usr/share/backgrounds/mate" >&2; return 1; }
    ppm="$work/photo.ppm"
    if ((best_px >= min_px)); then
        echo "photograph: $best ($best_px pixels)"
        "$convert" "$best" -strip -colorspace sRGB -type TrueColor -depth 8 "ppm:$ppm"
    else
        echo "photograph: no picture of $min_px pixels or more; upscaling the largest, $best ($best_px pixels), to 4256 x 2832"
        "$convert" "$best" -strip -colorspace sRGB -resize '4256x2832^' -gravity center -extent 4256x2832 \
            -type TrueColor -depth 8 "ppm:$ppm"
    fi
}
