// One country of Natural Earth's 1:10m outlines (npm package world-atlas,
// TopoJSON) as a GeoJSON Feature, with topojson-client.
//   node outline_from_atlas.js <world-atlas dir> <topojson-client dir> <name> <out.geojson>
const [atlas, client, name, out] = process.argv.slice(2);
const topojson = require(`${client}/dist/topojson-client.js`);
const world = require(`${atlas}/countries-10m.json`);
const feature = topojson.feature(world, world.objects.countries).features.find((f) => f.properties.name === name);
if (!feature) {
  console.error(`no country named ${name}`);
  process.exit(1);
}
require("fs").writeFileSync(out, JSON.stringify(feature));
