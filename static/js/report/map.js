// The map of the report's places: the places of the timeline's dated events, with a marker for every
// place whose coordinates are known (a geocode result, or coordinates on the event). Markers are
// drawn as vector circles, so the map works without any tile server; tiles come from the tile
// address setting when one is set.
import * as L from "../../vendor/leaflet/leaflet-src.esm.js";
import { h } from "../dom.js";

const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : typeof v === "string" && v.trim() && Number.isFinite(Number(v)) ? Number(v) : null);

// Places with their events and coordinates: [{place, events: [text], lat, lon}], in first-seen order.
export function collectPlaces(timeline, geocodes = []) {
  const byPlace = new Map();
  const coords = new Map();
  for (const g of geocodes || []) {
    if (g && g.found !== false && num(g.lat) !== null && num(g.lon) !== null) coords.set(String(g.place || "").trim().toLowerCase(), [num(g.lat), num(g.lon)]);
  }
  for (const ev of (timeline && timeline.events) || []) {
    const place = String(ev.place || "").trim();
    if (!place) continue;
    const key = place.toLowerCase();
    if (!byPlace.has(key)) byPlace.set(key, { place, events: [], lat: null, lon: null });
    const entry = byPlace.get(key);
    entry.events.push([ev.date, ev.type || ev.event || ev.label, ev.person || ev.name, ev.description].filter(Boolean).join(" — "));
    const lat = num(ev.lat ?? ev.latitude);
    const lon = num(ev.lon ?? ev.lng ?? ev.longitude);
    if (lat !== null && lon !== null) [entry.lat, entry.lon] = [lat, lon];
  }
  for (const [key, entry] of byPlace) {
    if (entry.lat === null && coords.has(key)) [entry.lat, entry.lon] = coords.get(key);
  }
  return [...byPlace.values()];
}

export function placesMap(places, tileUrl) {
  const located = places.filter((p) => p.lat !== null);
  const missing = places.filter((p) => p.lat === null);
  const box = h("div", { class: "map", id: "places-map", role: "region", "aria-label": "Map of the places in the timeline" });
  const list = h(
    "ul",
    { class: "place-list" },
    places.map((p) => h("li", {}, h("strong", {}, p.place), p.lat === null ? h("span", { class: "hint" }, " — not on the map (no coordinates)") : null, p.events.length ? h("span", { class: "hint" }, ` · ${p.events.join("; ")}`) : null)),
  );
  const wrap = h("div", { class: "map-wrap" }, located.length ? box : h("p", { class: "hint" }, places.length ? "None of these places has coordinates yet, so there is nothing to draw." : "The timeline names no places."), list);
  if (!located.length) return { element: wrap, start: () => {} };
  const start = () => {
    const map = L.map(box, { scrollWheelZoom: false, attributionControl: !!tileUrl });
    if (tileUrl) L.tileLayer(tileUrl, { maxZoom: 18, attribution: "Map data © OpenStreetMap contributors" }).addTo(map);
    const points = located.map((p) => {
      const marker = L.circleMarker([p.lat, p.lon], { radius: 8, color: "#7a4b1e", weight: 2, fillColor: "#d9a15b", fillOpacity: 0.85 });
      // Place names are model-written: Leaflet would insert a string as HTML, so it gets a text node.
      marker.bindTooltip(h("span", {}, p.place));
      marker.bindPopup(() => h("div", {}, h("strong", {}, p.place), p.events.length ? h("ul", {}, p.events.map((e) => h("li", {}, e))) : null));
      marker.addTo(map);
      return [p.lat, p.lon];
    });
    if (points.length === 1) map.setView(points[0], 8);
    else map.fitBounds(points, { padding: [30, 30], maxZoom: 10 });
  };
  if (missing.length) wrap.dataset.missing = String(missing.length);
  return { element: wrap, start };
}
