"use strict";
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
