"use strict";
// The page's start-up around the program: the loading screen and its bar
// of the bytes that arrive (the program, its WebAssembly, the data), a
// failed download said in German with a button to try again, the service
// worker that keeps the game for offline play and brings a new version in
// before the game starts, and the sound unlocked as phones want it.
// index.html loads this after its first script (Module exists) and before
// the one that fills the program's file system (MeldraStart.data()).

// The build writes the line below (scripts/web_site.py): the size of each
// file that the bar counts.
const BUILD = {"sizes": {}};

window.MeldraStart = (() => {
  const loading = document.getElementById("loading");
  const bar = loading.querySelector(".bar");
  const text = document.getElementById("loading-text");
  const why = document.getElementById("loading-why");
  const retry = document.getElementById("retry");
  const sizes = BUILD.sizes;
  const total = Object.values(sizes).reduce((a, b) => a + b, 0);
  const done = {};
  let started = false, failed = false, shown = -1, queued = false;

  // --- The bar -------------------------------------------------------------
  function show(fraction) {
    const percent = Math.max(0, Math.min(100, Math.floor(fraction * 100)));
    if (percent === shown) return;
    shown = percent;
    bar.firstElementChild.style.width = percent + "%";
    bar.setAttribute("aria-valuenow", String(percent));
  }
  // The bar moves with every frame; its text, which costs the page a new
  // layout, four times a second, so as not to hold up the program's start.
  let told = 0;
  function update() {
    queued = false;
    if (failed || !total) return;
    const got = Object.values(done).reduce((a, b) => a + b, 0);
    show(got / total);
    if (performance.now() - told < 250 && got < total) return;
    told = performance.now();
    text.textContent = `Das Spiel wird geladen … ${Math.round(got / 1024)} von ${Math.round(total / 1024)} KB`;
  }
  function count(path, bytes, whole) {
    done[path] = whole ? sizes[path] || bytes : (done[path] || 0) + bytes;
    if (!queued) {
      queued = true;
      requestAnimationFrame(update);
    }
  }

  // --- Failing -------------------------------------------------------------
  // Only the first failure is told; the program does not start after one.
  function fail(reason) {
    if (failed || started) return;
    failed = true;
    document.body.dataset.loadFailed = "1";
    text.textContent = "Das Spiel konnte nicht geladen werden.";
    why.textContent = reason;
    why.hidden = retry.hidden = false;
    retry.focus();
  }
  retry.addEventListener("click", () => location.reload());
  // A program that does not even run (a damaged meldra-tarvok.js) is heard
  // of only here.
  window.addEventListener("error", (e) => {
    if (!started && e.message) fail("Das Programm startet nicht: " + e.message);
  });
  const never = new Promise(() => {});

  // A file of the start, counted as it arrives: the response, or null where
  // the host lacks the file (the game says so, as on the desktop). The
  // count reads a clone of the body, so that the response itself goes on
  // straight from the network into the WebAssembly's compiler, off the
  // page's thread. Without a network the page fails, and the promise never
  // settles.
  async function load(path) {
    let response;
    try {
      response = await fetch(path);
    } catch (e) {
      fail(`Keine Verbindung zum Server: ${path} kam nicht an.`);
      return never;
    }
    if (!response.ok) {
      count(path, 0, true);
      return null;
    }
    if (response.body && response.body.getReader) {
      const reader = response.clone().body.getReader();
      (async () => {
        for (;;) {
          const part = await reader.read();
          if (part.done) return count(path, 0, true);
          count(path, part.value.byteLength, false);
        }
      })().catch(() => fail(`Die Verbindung brach ab: ${path} kam nicht ganz an.`));
    } else {
      count(path, 0, true);
    }
    return response;
  }

  // --- The service worker --------------------------------------------------
  // A page that the worker answered asks the host whether a new version is
  // there before its game starts (a few seconds at most; without a network
  // the kept version plays at once). A new one is downloaded whole by the
  // worker, which then takes over; the page reloads into it. The page also
  // reloads when any other page has brought a new version in while this
  // one was still loading: its files are gone with the old cache.
  const worker = navigator.serviceWorker;
  // Whether the host answers: the page came from it, or the worker's check
  // heard it, however long that took (the game may have started by then);
  // a score service beside the game is asked only then (board.js), so that
  // a game offline logs no error.
  let reached = Promise.resolve(true);
  async function newestVersion() {
    if (!worker || !worker.controller) return;
    worker.addEventListener("controllerchange", () => {
      if (!started && !failed) location.reload();
    });
    worker.addEventListener("message", (e) => {
      if (e.data && e.data.meldra === "install" && e.data.total) {
        show(e.data.done / e.data.total);
        text.textContent = "Eine neue Version wird geladen …";
      }
    });
    if (!navigator.onLine) {
      reached = Promise.resolve(false);
      return;
    }
    try {
      const registration = await worker.getRegistration();
      if (!registration) return;
      const checked = registration.update();
      reached = checked.then(() => true, () => false);
      await Promise.race([checked,
                          new Promise((_, reject) => setTimeout(() => reject(new Error("slow")), 3000))]);
      const next = registration.installing || registration.waiting;
      if (!next) return;
      text.textContent = "Eine neue Version wird geladen …";
      // Whole and active, it takes this page over (the reload above);
      // redundant, it could not be had whole, and this version plays.
      await new Promise((resolve) => {
        next.addEventListener("statechange", () => next.state === "redundant" && resolve());
        if (next.state === "redundant") resolve();
      });
      text.textContent = "Das Spiel wird geladen …";
    } catch (e) {
      // The host does not answer: the kept version plays.
    }
  }
  // Registered once the game runs and has drawn its first frames: the first
  // visit's files are in the browser's HTTP cache by then, and the worker's
  // installing revalidates them rather than downloading them again (and
  // does its hashing when the start no longer needs the machine).
  function keep() {
    if (worker) setTimeout(() => worker.register("sw.js").catch(() => {}), 2000);
  }

  // --- The program ---------------------------------------------------------
  const parsed = document.readyState === "loading"
    ? new Promise((resolve) => document.addEventListener("DOMContentLoaded", resolve, {once: true}))
    : Promise.resolve();
  const ready = parsed.then(newestVersion);

  Object.assign(Module, {
    // The WebAssembly streams into its compiler as it arrives.
    instantiateWasm(imports, receive) {
      const path = "meldra-tarvok.wasm";
      ready.then(() => load(path)).then(async (response) => {
        if (!response) return fail(`${path} fehlt auf dem Server.`);
        let result;
        // A host that sends it under another type gets it compiled whole.
        if (WebAssembly.instantiateStreaming && /^application\/wasm\b/.test(response.headers.get("Content-Type")))
          result = await WebAssembly.instantiateStreaming(response, imports);
        else result = await WebAssembly.instantiate(await response.arrayBuffer(), imports);
        receive(result.instance, result.module);
      }).catch((e) => fail("Das Programm startet nicht: " + e));
      return {};
    },
    onRuntimeInitialized() {
      started = true;
      loading.style.display = "none";
      keep();
    },
  });
  ready.then(() => {
    // Until the program runs, an abort is a start that failed; later it is
    // the end of the game (index.html's own handler).
    const ended = Module.onAbort;
    Module.onAbort = (what) => (started ? ended && ended(what) : fail("Das Programm startet nicht: " + what));
    const script = document.createElement("script");
    script.src = "meldra-tarvok.js";
    script.onload = () => count(script.getAttribute("src"), 0, true);
    script.onerror = () => fail("meldra-tarvok.js kam nicht an.");
    document.body.append(script);
  });

  // --- Sound ---------------------------------------------------------------
  // Browsers let a page's sound start only on a gesture, iOS only at the
  // end of a touch (touchend, pointerup) and not at its start. The audio is
  // resumed on each of them until it runs, and again when the page is shown
  // after being hidden (iOS suspends it then). Where the page can say that
  // it plays media, the ring switch does not mute it.
  if (navigator.audioSession) {
    try {
      navigator.audioSession.type = "playback";
    } catch (e) {
      // an older form of the interface: the switch stays the system's
    }
  }
  function resumeSound() {
    const context = Module.SDL2 && Module.SDL2.audioContext;
    if (context && context.state !== "running" && context.state !== "closed")
      context.resume().catch(() => {});
  }
  for (const type of ["touchend", "pointerup", "click", "keydown", "mousedown"])
    window.addEventListener(type, resumeSound, {capture: true, passive: true});
  document.addEventListener("visibilitychange", () => document.hidden || resumeSound());
  window.addEventListener("pageshow", resumeSound);

  return {
    // The data files of data.txt, each as [path, bytes or null], once the
    // start may go on.
    data() {
      return ready.then(() => load("data.txt")).then((r) => (r ? r.text() : "")).then((list) => Promise.all(
        list.split("\n").filter((p) => p).map((path) => load(path)
          .then((r) => (r ? r.arrayBuffer() : null))
          .then((bytes) => [path, bytes])))).catch((e) => {
        fail("Die Daten des Spiels kamen nicht an: " + e);
        return never;
      });
    },
    get started() { return started; },
    // Whether the host answered before the game started (above).
    reached() { return ready.then(() => reached); },
  };
})();
