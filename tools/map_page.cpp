#include "map_page.hpp"

namespace wexmap::demo {

const std::string_view kMapPageHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>wexfill map</title>
<link rel="stylesheet" href="/leaflet/leaflet.css">
<link rel="stylesheet" href="/map.css">
</head>
<body data-state="loading">
<div id="map"></div>
<script src="/leaflet/leaflet.js"></script>
<script src="/map.js"></script>
</body>
</html>
)html";

const std::string_view kMapPageStyle = R"css(html, body { height: 100%; margin: 0; }
body { font: 13px/1.45 "DejaVu Sans", "Helvetica Neue", Arial, sans-serif; color: #222; }
#map { position: absolute; inset: 0; background: #eceff1; }
.leaflet-tile > img { display: block; width: 100%; height: 100%; }
.tile-missing { background: repeating-linear-gradient(135deg, rgba(60, 60, 70, 0.12) 0 6px, transparent 6px 14px); }
.tile-failed { background: repeating-linear-gradient(135deg, rgba(200, 0, 0, 0.4) 0 6px, rgba(200, 0, 0, 0.1) 6px 14px); }
.map-panel { background: rgba(255, 255, 255, 0.94); padding: 8px 10px; border-radius: 4px;
             box-shadow: 0 1px 5px rgba(0, 0, 0, 0.35); max-width: 330px; }
.map-panel .name { font-weight: bold; }
.map-panel .path { color: #555; font-size: 12px; word-break: break-all; }
.map-panel .problem { color: #b00020; }
.map-panel .key { display: inline-block; width: 22px; margin-right: 6px; vertical-align: middle; }
.map-panel .key.box { border-top: 2px dashed #1a56db; }
.map-panel .key.outline { border-top: 3px solid #d4007f; }
.map-panel .key.missing { height: 12px; border: 1px solid #c4c8cc;
  background: repeating-linear-gradient(135deg, rgba(60, 60, 70, 0.25) 0 3px, transparent 3px 7px); }
.map-error { position: absolute; top: 12px; left: 50%; transform: translateX(-50%); z-index: 1000;
             background: #b00020; color: #fff; padding: 8px 12px; border-radius: 4px; }
)css";

const std::string_view kMapPageScript = R"js("use strict";
(() => {
  const BOX_COLOUR = "#1a56db";
  const OUTLINE_COLOUR = "#d4007f";

  const counts = { loaded: 0, missing: 0, failed: 0 };
  const status = { tiles: "loading", outline: "none", outlineSettled: false, outlineProblem: "", error: "" };
  let view = null;
  let map = null;
  let panel = null;

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function line(...children) {
    const node = element("div");
    node.append(...children);
    return node;
  }

  function range(low, high) {
    return low === high ? `${low}` : `${low}–${high}`;
  }

  function updatePanel() {
    if (!panel) return;
    const outline =
      status.outline === "drawn" ? line(element("span", "key outline"), `coverage: ${view.coverage_source}`)
      : status.outline === "error" ? line(element("span", "problem", `coverage not drawn: ${status.outlineProblem}`))
      : view.coverage ? line("coverage: loading…")
      : null;
    panel.replaceChildren(
      line(element("span", "name", view.layer)),
      line(element("span", "path", view.directory)),
      line(`zoom ${map.getZoom()} of ${range(view.min_zoom, view.max_zoom)}`),
      line(`${counts.loaded} tiles from the cache, ${counts.missing} not in it, ${counts.failed} failed`),
      line(element("span", "key box"), `box: ${view.box_source}`),
      ...(outline ? [outline] : []),
      line(element("span", "key missing"), "not in the cache"));
  }

  // The page's state, on the body element and in the title, for people and
  // for scripts that drive a browser.
  function report() {
    const ready = status.tiles === "ready" && status.outlineSettled;
    const body = document.body;
    body.dataset.state = status.error ? "error" : ready ? "ready" : "loading";
    body.dataset.tilesLoaded = String(counts.loaded);
    body.dataset.tilesMissing = String(counts.missing);
    body.dataset.tilesFailed = String(counts.failed);
    body.dataset.outline = status.outline;
    if (map) body.dataset.zoom = String(map.getZoom());
    const name = view ? view.layer : "wexfill map";
    document.title = `${name}: ${counts.loaded} tiles, ${counts.missing} missing, ${counts.failed} failed`;
    updatePanel();
  }

  function fail(message) {
    status.error = message;
    document.body.append(element("div", "map-error", message));
    report();
  }

  // "loaded", "missing" (the server has no such file: 404) or "failed"
  // (any other answer, no answer, or bytes that are no image).
  async function loadTile(tile, coords) {
    const url = `/tiles/${coords.z}/${coords.x}/${coords.y}.png`;
    try {
      const response = await fetch(url, { cache: "no-store" });
      if (response.status === 404) return "missing";
      if (!response.ok) throw new Error(`HTTP ${response.status} ${(await response.text()).trim()}`);
      const source = URL.createObjectURL(await response.blob());
      try {
        await new Promise((resolve, reject) => {
          const image = element("img");
          image.alt = "";
          image.onload = () => { tile.append(image); resolve(); };
          image.onerror = () => reject(new Error("not an image"));
          image.src = source;
        });
      } finally {
        URL.revokeObjectURL(source);
      }
      return "loaded";
    } catch (error) {
      tile.title = `${coords.z}/${coords.x}/${coords.y}: ${error.message || error}`;
      console.warn(`tile ${url}: ${error}`);
      return "failed";
    }
  }

  // Tiles from the server's cache directory. Missing and failed tiles still
  // count as settled for Leaflet, so they show (hatched) instead of being
  // hidden like a broken image.
  const CacheTiles = L.GridLayer.extend({
    createTile(coords, done) {
      const tile = element("div");
      loadTile(tile, coords).then((kind) => {
        counts[kind] += 1;
        if (kind === "missing") tile.title = `${coords.z}/${coords.x}/${coords.y}: not in the cache`;
        if (kind !== "loaded") tile.classList.add(`tile-${kind}`);
        report();
        done(null, tile);
      });
      return tile;
    },
  });

  async function drawOutline() {
    if (view.coverage) {
      try {
        const response = await fetch("/coverage.geojson", { cache: "no-store" });
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        const outline = L.geoJSON(await response.json(), {
          style: { color: OUTLINE_COLOUR, weight: 3, opacity: 1, fill: false },
          pointToLayer: (feature, position) => L.circleMarker(position, { radius: 4 }),
          interactive: false,
        });
        if (outline.getLayers().length === 0) throw new Error("the file holds no geometry");
        outline.addTo(map);
        status.outline = "drawn";
      } catch (error) {
        status.outline = "error";
        status.outlineProblem = error.message || String(error);
      }
    }
    status.outlineSettled = true;
    report();
  }

  async function start() {
    if (typeof L === "undefined") return fail("Leaflet did not load from /leaflet/leaflet.js");
    try {
      const response = await fetch("/map.json", { cache: "no-store" });
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      view = await response.json();
    } catch (error) {
      return fail(`Cannot read the map's settings (/map.json): ${error.message || error}`);
    }
    // Tiles appear at once, without fading in: what is on screen is what
    // has settled.
    map = L.map("map", { minZoom: view.min_zoom, maxZoom: view.max_zoom, fadeAnimation: false });
    const box = L.latLngBounds([view.box.south, view.box.west], [view.box.north, view.box.east]);
    const tiles = new CacheTiles({ minZoom: view.min_zoom, maxZoom: view.max_zoom });
    tiles.on("loading", () => { status.tiles = "loading"; report(); });
    tiles.on("load", () => { status.tiles = "ready"; report(); });
    tiles.addTo(map);
    L.rectangle(box, { color: BOX_COLOUR, weight: 2, opacity: 1, dashArray: "8 6", fill: false, interactive: false })
      .addTo(map);
    const Panel = L.Control.extend({
      options: { position: "topright" },
      onAdd() {
        panel = element("div", "map-panel");
        L.DomEvent.disableClickPropagation(panel);
        return panel;
      },
    });
    new Panel().addTo(map);
    map.on("zoomend", report);
    map.fitBounds(box, { padding: [24, 24] });
    report();
    await drawOutline();
  }

  start();
})();
)js";

}  // namespace wexmap::demo
