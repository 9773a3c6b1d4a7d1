"use strict";
// The game at home offline: this worker keeps every file the page loads in
// one cache named by the build, and answers the page from it, so that the
// second visit starts from the cache and a visit without a network plays.
//
// The build writes the line below (scripts/web_site.py): the cache's name,
// the version and a digest of all the files, and each file with its size
// and SHA-256: those that the page and the browser load at its start
// ("start"), and the large icon that a browser asks for only when the game
// is put on a home screen ("icon", kept once asked for).
const BUILD = {"name": "", "files": []};

// Everything is relative to the worker's own folder, so the site can lie in
// any folder of a static host. Beside the game the same host may serve the
// score service (api/, bestenliste): that is never the worker's business.
const scope = new URL(self.registration.scope);
const files = new Map(BUILD.files.map(([path, size, sha, kind]) => [new URL(path, scope).href, {path, size, sha, kind}]));
const home = new URL("index.html", scope).href;

function ours(url) {
  if (url.origin !== scope.origin || !url.pathname.startsWith(scope.pathname)) return false;
  return !/^(api|bestenliste)(\/|$)/.test(url.pathname.slice(scope.pathname.length));
}

function hex(buffer) {
  return [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// A file of this build from the network: asked again of the host (or of
// the browser's HTTP cache, which revalidates), and taken only if it is
// the very file that the build lists; another one would mix versions
// (thrown). What the host does not have comes back as the host said it.
async function fetchListed(href) {
  const file = files.get(href);
  const response = await fetch(href, {cache: "no-cache", credentials: "same-origin"});
  if (!response.ok) return response;
  const bytes = await response.arrayBuffer();
  const sha = hex(await crypto.subtle.digest("SHA-256", bytes));
  if (sha !== file.sha) throw new Error(`${file.path} is not the one of ${BUILD.name}`);
  // The stored copy keeps the type, which the page needs (the WebAssembly's
  // above all), and its length.
  const headers = {"Content-Type": response.headers.get("Content-Type") || "application/octet-stream",
                   "Content-Length": String(bytes.byteLength)};
  return new Response(bytes, {status: 200, statusText: "OK", headers});
}

// Installing: every file of the start into the new cache, each told to the
// pages as it comes (they show the new version's download on their loading
// screen). A file that cannot be had leaves no cache behind: the version
// in use stays, whole, and the next start tries again.
self.addEventListener("install", (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(BUILD.name);
    const start = [...files].filter(([, f]) => f.kind === "start");
    const total = start.reduce((n, [, f]) => n + f.size, 0);
    let done = 0;
    try {
      await Promise.all(start.map(async ([href, f]) => {
        const response = await fetchListed(href);
        if (!response.ok) throw new Error(`${f.path}: HTTP ${response.status}`);
        await cache.put(href, response);
        done += f.size;
        for (const client of await self.clients.matchAll({type: "window", includeUncontrolled: true}))
          client.postMessage({meldra: "install", name: BUILD.name, done, total});
      }));
    } catch (e) {
      await caches.delete(BUILD.name);
      throw e;
    }
    // The new version takes over as soon as it is whole; the pages reload
    // into it before their game starts (start.js).
    await self.skipWaiting();
  })());
});

// Active: every other version's cache goes, so no file of it is ever
// answered again.
self.addEventListener("activate", (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys())
      if (name.startsWith("meldra-tarvok-") && name !== BUILD.name) await caches.delete(name);
    await self.clients.claim();
  })());
});

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET") return;
  const url = new URL(request.url);
  if (!ours(url)) return;
  // The page itself, by any of its names, with or without a query.
  let href = url.origin + url.pathname;
  if (request.mode === "navigate" && (href === scope.href || href === home)) href = home;
  if (!files.has(href)) return;  // not the game's: the network's
  event.respondWith((async () => {
    const cache = await caches.open(BUILD.name);
    const kept = await cache.match(href);
    if (kept) return kept;
    // Not kept (an icon not yet asked for, or a cache the browser dropped):
    // from the network, and kept when it is this build's.
    // A file of another build, or none for want of a network, is a failed
    // download to the page, which says so and offers to try again.
    try {
      const response = await fetchListed(href);
      if (response.ok) await cache.put(href, response.clone());
      return response;
    } catch (e) {
      return Response.error();
    }
  })());
});
