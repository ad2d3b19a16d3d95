#pragma once

namespace wexmap::testing {

/// `wexfill --help`, byte for byte: what the parser returns and what the
/// binary prints on standard output.
inline constexpr const char* kHelp =
    "Pre-seed tile cache for a geographic region\n"
    "Usage: wexfill [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  -c,--config CONFIG=config.toml\n"
    "  -l,--layer LAYER:UTF-8 REQUIRED\n"
    "                              Layer to seed (e.g. osm, satellite)\n"
    "  --zoom-max ZOOM_MAX:INT in [0 - 255]\n"
    "                              Override maximum zoom level from config\n"
    "  --dry-run                   Count tiles without downloading anything\n"
    "  --refresh                   Revalidate stale tiles whose files exist instead of adopting them\n"
    "  --list                      Print the tiles of the run as z/x/y lines instead of seeding them\n"
    "  --part K/N                  Seed only part K of N (0 <= K < N) of the region, in whole 8x8 blocks; auto or "
    "auto/N: K and N from a Slurm, AWS Batch or Kubernetes array job\n"
    "  --expire FILE               Fetch again the tiles of the region listed in FILE, z/x/y lines (- for standard input)\n"
    "  --report FILE               At the end, write a JSON report of the run to FILE\n"
    "  --failed FILE               At the end, write the tiles that failed to FILE, z/x/y lines\n"
    "  --max-failed N              Stop the run, with status 1, once more than N tiles have failed\n"
    "  --strict                    Exit with status 3 when the run ends with failed tiles\n"
    "  --duration D                Start no new tile once D has passed (90s, 45m, 6h, 2d)\n"
    "\n";

}  // namespace wexmap::testing
