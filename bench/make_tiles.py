#!/usr/bin/python3
"""Static tile tree for the download benchmark.

Writes, under --out:
  tiles/<z>/<x>/<y>.png   one valid 256x256 greyscale PNG per tile, 15-25 KB,
                          mostly incompressible (rows of random bytes), the
                          same bytes for the same tile on every machine
  tiles.txt               "<z>/<x>/<y>.png" per tile, in wexfill's order
                          (zoom, then column, then row)
  urls.txt                the same list as full URLs (--base-url)
  manifest.sha256         sha256sum format, for byte-for-byte checks
  region.json             bbox, zooms, tile count, so a rerun can reuse the tree

The tile set is the one wexfill enumerates for the same [seed] settings:
per zoom, columns and rows from deg2num(max_lat, min_lon) to
deg2num(min_lat, max_lon), both included. The bbox edges sit on tile
centres of the highest zoom, so tools that intersect boxes instead
(mapproxy) choose exactly the same tiles.
"""

import argparse
import hashlib
import json
import math
import os
import random
import struct
import sys
import zlib

# The grid formula with the same double operations in the same order as
# wexfill; Python's math module calls the same C library functions.
PI = 3.141592653589793
RADIANS_PER_DEGREE = 0.017453292519943295


def _floor_u32(value):
    if not value >= 0.0:  # also NaN
        return 0
    value = math.floor(value)
    return min(int(value), 4294967295)


def deg2num(lat, lon, zoom):
    n = math.ldexp(1.0, zoom)
    column = ((lon + 180.0) / 360.0) * n
    phi = lat * RADIANS_PER_DEGREE
    row = n * ((math.log(1.0 / math.cos(phi) + math.tan(phi)) / -PI + 1.0) * 0.5)
    return _floor_u32(column), _floor_u32(row)


def tile_lon(x, z):
    return x / math.ldexp(1.0, z) * 360.0 - 180.0


def tile_lat(y, z):
    return math.degrees(math.atan(math.sinh(math.pi * (1.0 - 2.0 * y / math.ldexp(1.0, z)))))


def centred_block(centre_lat, centre_lon, zoom, columns, rows):
    """A bbox (min_lat, max_lat, min_lon, max_lon) whose edges are the centres
    of the outer tiles of a columns x rows block at `zoom` around the centre.
    Tile edges of lower zooms are also tile edges at `zoom`, so no edge of the
    box lies near a tile edge at any zoom up to `zoom`."""
    cx, cy = deg2num(centre_lat, centre_lon, zoom)
    x0 = cx - columns // 2
    y0 = cy - rows // 2
    bbox = (tile_lat(y0 + rows - 1 + 0.5, zoom), tile_lat(y0 + 0.5, zoom),
            tile_lon(x0 + 0.5, zoom), tile_lon(x0 + columns - 1 + 0.5, zoom))
    return tuple(round(v, 10) for v in bbox)


def tile_ranges(bbox, min_zoom, max_zoom):
    """(z, x_min, x_max, y_min, y_max) per zoom, as wexfill computes them."""
    min_lat, max_lat, min_lon, max_lon = bbox
    for z in range(min_zoom, max_zoom + 1):
        xa, ya = deg2num(max_lat, min_lon, z)
        xb, yb = deg2num(min_lat, max_lon, z)
        yield z, min(xa, xb), max(xa, xb), min(ya, yb), max(ya, yb)


def count_tiles(bbox, min_zoom, max_zoom):
    return sum((x1 - x0 + 1) * (y1 - y0 + 1) for _, x0, x1, y0, y1 in tile_ranges(bbox, min_zoom, max_zoom))


def enumerate_tiles(bbox, min_zoom, max_zoom):
    for z, x0, x1, y0, y1 in tile_ranges(bbox, min_zoom, max_zoom):
        for x in range(x0, x1 + 1):
            for y in range(y0, y1 + 1):
                yield z, x, y


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def make_png(z, x, y):
    """256x256 8-bit greyscale: 60-97 rows of noise, the rest flat, so the
    file lands between about 15 and 25 KB like a real map tile."""
    rng = random.Random((z << 58) ^ (x << 29) ^ y)
    noisy = rng.randint(60, 97)
    flat_row = b"\x00" + bytes([rng.randrange(256)]) * 256
    raw = bytearray()
    for row in range(256):
        raw += (b"\x00" + rng.randbytes(256)) if row < noisy else flat_row
    header = struct.pack(">IIBBBBB", 256, 256, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(bytes(raw), 1))
            + _chunk(b"IEND", b""))


def generate(out, bbox, min_zoom, max_zoom, base_url=None, quiet=False):
    region = {"bbox": list(bbox), "min_zoom": min_zoom, "max_zoom": max_zoom,
              "tiles": count_tiles(bbox, min_zoom, max_zoom), "generator": 1}
    region_file = os.path.join(out, "region.json")
    manifest_file = os.path.join(out, "manifest.sha256")
    if os.path.exists(region_file) and os.path.exists(manifest_file):
        with open(region_file) as f:
            if json.load(f) == region:
                if base_url:
                    write_urls(out, base_url)
                return region
    tiles_dir = os.path.join(out, "tiles")
    os.makedirs(tiles_dir, exist_ok=True)
    names, manifest = [], []
    made_dirs = set()
    total_bytes = 0
    for z, x, y in enumerate_tiles(bbox, min_zoom, max_zoom):
        name = f"{z}/{x}/{y}.png"
        column_dir = os.path.join(tiles_dir, str(z), str(x))
        if column_dir not in made_dirs:
            os.makedirs(column_dir, exist_ok=True)
            made_dirs.add(column_dir)
        data = make_png(z, x, y)
        total_bytes += len(data)
        with open(os.path.join(column_dir, f"{y}.png"), "wb") as f:
            f.write(data)
        names.append(name)
        manifest.append(f"{hashlib.sha256(data).hexdigest()}  {name}\n")
    assert len(names) == region["tiles"]
    with open(os.path.join(out, "tiles.txt"), "w") as f:
        f.writelines(n + "\n" for n in names)
    with open(manifest_file, "w") as f:
        f.writelines(manifest)
    region["bytes"] = total_bytes
    with open(region_file, "w") as f:
        json.dump({k: region[k] for k in region if k != "bytes"}, f)
    if base_url:
        write_urls(out, base_url)
    if not quiet:
        print(f"{len(names)} tiles, {total_bytes / len(names) / 1024:.1f} KB average, in {tiles_dir}")
    return region


def write_urls(out, base_url):
    with open(os.path.join(out, "tiles.txt")) as f, open(os.path.join(out, "urls.txt"), "w") as u:
        for line in f:
            u.write(base_url.rstrip("/") + "/" + line)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--out", required=True)
    p.add_argument("--centre", default="46.95,7.45", help="lat,lon of the block centre")
    p.add_argument("--block", type=int, default=122, help="columns and rows of the block at --max-zoom")
    p.add_argument("--min-zoom", type=int, default=5)
    p.add_argument("--max-zoom", type=int, default=14)
    p.add_argument("--base-url", help="also write urls.txt with this prefix")
    a = p.parse_args()
    lat, lon = (float(v) for v in a.centre.split(","))
    bbox = centred_block(lat, lon, a.max_zoom, a.block, a.block)
    region = generate(a.out, bbox, a.min_zoom, a.max_zoom, a.base_url)
    json.dump(region, sys.stdout)
    print()


if __name__ == "__main__":
    main()
