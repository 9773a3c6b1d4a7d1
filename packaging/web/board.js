"use strict";
// The page as the arcade's cabinet around the game.
//
// Every game is recorded: the program runs with --record onto a file of its
// own file system, which the recorder writes line by line, as on the
// desktop. Where the score service answers beside the page (api/), the
// page opens a session when it starts, and when the lost panel or the end
// panel shows, a form below or beside the picture enters the game on the
// board: the run so far, closed with the state of that moment as the
// desktop's recorder closes a run. Then the page says what became of it.
// Nothing of the player leaves the page unless the player enters a game.
//
// The page also plays runs, with --replay as the desktop does (the
// player's input ignored): index.html?run=ID one of the board, and a run
// file dropped on the page or chosen from disk (kept for the tab in
// sessionStorage while the page loads again to play it).
//
// index.html starts it (MeldraBoard.begin) before the program is loaded,
// and hands it what the program says on its error output (heard).
const MeldraBoard = (() => {
  const FILE = "/run.txt";  // in the program's file system
  const WATCHED = "meldra-tarvok.watch";  // sessionStorage: a file chosen to watch
  const NAME = "meldra-tarvok.name";  // localStorage: the name entered last
  const MAX_WATCH = 4 << 20;  // a file to watch is read whole into the tab
  const params = new URLSearchParams(location.search);
  const dom = {};
  let Module = null;
  // Whether the program replays a run rather than playing.
  let watching = params.has("run") || params.get("watch") === "file";
  let watched = null;  // what the board says of that run
  let service = null;  // the service's answer to api/, once it came
  let session = null;  // the session's id, once it came
  let panel = "-";  // the panel that shows: "panlose", "panend" or "-"
  let run = null;  // the run up to the panel, while the form is offered
  let said = "";  // the program's last line on its error output
  let entry = null;  // the entry sent last: {id, status, ...}

  // The score service, if it answers beside the page: its api/ describes
  // itself as JSON; a static host answers with the zip's api/index.html
  // (which says that no service is there), so that asking costs no error.
  // Asked once the page's start (start.js) knows that the host answers at
  // all: a game played offline from the worker's cache asks nothing.
  function ask() {
    const reached = window.MeldraStart && MeldraStart.reached ? MeldraStart.reached() : Promise.resolve(true);
    return reached.then((yes) => (yes ? fetch("api/", {cache: "no-store", headers: {Accept: "application/json"}})
      .then((r) => (r.ok && /^application\/json/.test(r.headers.get("Content-Type") || "") ? r.json() : null))
      .then((j) => (j && j.service === "meldra-tarvok-scores" ? j : null)) : null))
      .catch(() => null)
      .then((j) => {
        service = j;
        // The page's word that it has its answer, for whoever watches it.
        document.body.dataset.service = service ? "yes" : "no";
        if (service && !watching) openSession();
        show();
        return j;
      });
  }

  function openSession() {
    fetch("api/sessions", {method: "POST"})
      .then((r) => (r.ok ? r.json() : null))
      .then((j) => { session = j && typeof j.session === "string" ? j.session : null; }, () => {});
  }

  // --- Before the program starts ----------------------------------------
  function begin(module) {
    Module = module;
    // The program's command line is filled in once it is known what it
    // plays: the program reads this very array when it starts.
    Module.arguments = [];
    // Once meldra-tarvok.js has loaded, the run is chosen before the
    // program starts, beside the data.
    Module.preInit = [() => { Module.preRun = [].concat(Module.preRun || [], prepare); }];
    // Keys and clicks on the cabinet's own fields are theirs: the game,
    // its focus and its keys do not see them. (This listener comes first,
    // before the page's and the program's own.)
    for (const type of ["keydown", "keyup", "keypress", "mousedown"])
      window.addEventListener(type, (e) => {
        if (dom.cabinet && e.target instanceof Node && dom.cabinet.contains(e.target)) e.stopImmediatePropagation();
      }, true);
  }

  function prepare() {
    Module.addRunDependency("run");
    chooseRun().then((text) => {
      if (text !== null) {
        Module.FS.writeFile(FILE, text);
        Module.arguments.push("--replay", FILE);
      } else {
        Module.arguments.push("--record", FILE);
      }
    }).catch((e) => {
      // The game plays instead.
      tell(`Die Aufzeichnung lässt sich nicht laden: ${e.message}`);
      watching = false;
      Module.arguments.push("--record", FILE);
      if (service) openSession();
    }).finally(() => {
      Module.removeRunDependency("run");
      show();
    });
  }

  // The run to play (its text), or null to play the game.
  async function chooseRun() {
    const id = params.get("run");
    if (id !== null) {
      const [info, file] = await Promise.all([
        fetch(`api/runs/${encodeURIComponent(id)}`, {cache: "no-store"}).then(answer),
        fetch(`api/runs/${encodeURIComponent(id)}/file`, {cache: "no-store"})]);
      if (!file.ok) throw new Error(info.error || `${file.status} ${file.statusText}`);
      watched = info;
      return file.text();
    }
    if (params.get("watch") === "file") {
      const text = sessionStorage.getItem(WATCHED);
      if (text === null) throw new Error("die gewählte Datei ist nicht mehr da; bitte noch einmal wählen");
      return text;
    }
    return null;
  }

  // A response's JSON, or {error} saying what went wrong.
  async function answer(r) {
    let j = null;
    try {
      j = await r.json();
    } catch (e) {
      j = null;
    }
    if (!j || typeof j !== "object") j = {};
    if (!r.ok && typeof j.error !== "string") j.error = `${r.status} ${r.statusText}`;
    j.httpStatus = r.status;
    return j;
  }

  // What the program writes to its error output: a run it refuses says why.
  function heard(text) {
    said = String(text);
  }

  // --- The cabinet -------------------------------------------------------
  const STYLE = `
#cabinet { position: fixed; box-sizing: border-box; padding: 6px 8px; font: 15px "Liberation Sans", sans-serif;
           color: #dde; line-height: 1.35; -webkit-user-select: text; user-select: text; touch-action: auto; }
#cabinet[hidden], #cabinet [hidden] { display: none !important; }
#cabinet p { margin: 0 0 4px; overflow-wrap: anywhere; }
#cabinet a { color: #9cf; }
#cabinet form { display: flex; flex-wrap: wrap; gap: 6px; align-items: center; margin: 0 0 4px; }
#cabinet input[type=text] { font: inherit; width: 11em; max-width: 60vw; padding: 3px 6px; border: 1px solid #88a;
                            border-radius: 4px; background: #111; color: #fff; }
#cabinet button { font: bold 15px "Liberation Sans", sans-serif; padding: 4px 12px; border-radius: 4px;
                  border: 2px solid #88a; background: #223; color: #fff; cursor: pointer; }
#cabinet .links { display: flex; flex-wrap: wrap; gap: 4px 14px; font-size: 14px; }
#cabinet .refused { color: #fb8; }
#cabinet .label { cursor: pointer; text-decoration: underline; color: #9cf; }
body.dropping::after { content: "Aufzeichnung hier ablegen"; position: fixed; inset: 12px; display: flex;
                       align-items: center; justify-content: center; border: 3px dashed #9cf; border-radius: 12px;
                       background: rgba(0, 0, 40, 0.8); color: #fff; font: bold 24px "Liberation Sans", sans-serif;
                       pointer-events: none; z-index: 20; }`;

  function element(tag, props, ...children) {
    const el = Object.assign(document.createElement(tag), props || {});
    el.append(...children);
    return el;
  }

  function build() {
    document.head.append(element("style", {textContent: STYLE}));
    dom.name = element("input", {type: "text", id: "enter-name", maxLength: 16, autocomplete: "nickname",
                                 spellcheck: false, required: true});
    try {
      dom.name.value = localStorage.getItem(NAME) || "";
    } catch (e) { /* no storage: no name to remember */ }
    dom.send = element("button", {type: "submit", id: "enter-send", textContent: "Eintragen"});
    dom.form = element("form", {id: "enter", hidden: true},
                       element("label", {htmlFor: "enter-name", textContent: "Name"}), dom.name, dom.send);
    dom.form.addEventListener("submit", (e) => {
      e.preventDefault();
      enter(dom.name.value);
    });
    dom.status = element("p", {id: "entry", hidden: true});
    dom.watch = element("p", {id: "watch-line", hidden: true});
    dom.message = element("p", {id: "page-message", className: "refused", hidden: true});
    dom.board = element("a", {id: "board-link", href: "bestenliste", textContent: "Bestenliste", hidden: true});
    dom.play = element("a", {id: "play-link", href: "index.html", textContent: "Selbst spielen", hidden: true});
    dom.file = element("input", {type: "file", id: "watch-file", accept: ".txt,text/plain", hidden: true});
    dom.choose = element("span", {className: "label", id: "watch-choose", textContent: "Aufzeichnung abspielen …",
                                  tabIndex: 0, role: "button"});
    dom.choose.addEventListener("click", () => dom.file.click());
    dom.choose.addEventListener("keydown", (e) => { if (e.key === "Enter" || e.key === " ") dom.file.click(); });
    dom.file.addEventListener("change", () => { if (dom.file.files[0]) watchFile(dom.file.files[0]); });
    dom.links = element("div", {className: "links"}, dom.play, dom.board, dom.choose, dom.file);
    dom.cabinet = element("div", {id: "cabinet"}, dom.watch, dom.form, dom.status, dom.message, dom.links);
    document.body.append(dom.cabinet);

    // A run file dropped anywhere on the page is played.
    let over = 0;
    const files = (e) => e.dataTransfer && [...e.dataTransfer.types].includes("Files");
    window.addEventListener("dragenter", (e) => {
      if (!files(e)) return;
      e.preventDefault();
      over++;
      document.body.classList.add("dropping");
    });
    window.addEventListener("dragover", (e) => { if (files(e)) e.preventDefault(); });
    window.addEventListener("dragleave", () => {
      if (--over <= 0) { over = 0; document.body.classList.remove("dropping"); }
    });
    window.addEventListener("drop", (e) => {
      if (!files(e)) return;
      e.preventDefault();
      over = 0;
      document.body.classList.remove("dropping");
      if (e.dataTransfer.files[0]) watchFile(e.dataTransfer.files[0]);
    });

    // Where the title says that the replay has ended (as the desktop's
    // window title does), the page says it below the picture.
    new MutationObserver(show).observe(document.querySelector("title"), {childList: true, characterData: true,
                                                                       subtree: true});
    new MutationObserver(show).observe(document.body, {attributes: true, attributeFilter: ["data-ended"]});
    const canvas = document.getElementById("canvas");
    new ResizeObserver(place).observe(canvas);
    window.addEventListener("resize", place);
    setInterval(look, 200);
    show();
    ask();
  }

  // A run file from disk, to be played: it must at least begin as a run
  // file does; the program judges the rest.
  function watchFile(file) {
    if (file.size > MAX_WATCH) {
      tell(`${file.name} ist mit ${Math.round(file.size / 1024)} KiB zu groß für eine Aufzeichnung.`);
      return;
    }
    file.text().then((text) => {
      if (!/^# Meldra-Tarvok \S+ run file/.test(text)) {
        tell(`${file.name} ist keine Aufzeichnung von Meldra-Tarvok (die beginnt mit „# Meldra-Tarvok 1.8 run file“).`);
        return;
      }
      try {
        sessionStorage.setItem(WATCHED, text);
      } catch (e) {
        tell(`${file.name} lässt sich in diesem Browser nicht zwischenspeichern: ${e.message}`);
        return;
      }
      location.href = "index.html?watch=file";
    }, (e) => tell(`${file.name} lässt sich nicht lesen: ${e.message}`));
  }

  function tell(text) {
    if (!dom.message) return;
    dom.message.textContent = text;
    dom.message.hidden = !text;
    place();
  }

  // What shows, after any change.
  function show() {
    if (!dom.cabinet) return;
    const ended = document.body.dataset.ended === "1";
    const replayEnded = watching && / replay ended$/.test(document.title);
    // (Still there once "Beenden" has ended the program at the end panel.)
    dom.form.hidden = !(service && !watching && run);
    dom.board.hidden = !service;
    dom.board.href = entry && entry.list ? `bestenliste?list=${entry.list}&run=${encodeURIComponent(entry.id)}` : "bestenliste";
    dom.play.hidden = !watching;
    if (watching) {
      let about = "";
      if (watched && watched.name !== undefined) {
        about = `${watched.name}, ${points(watched.score)}, Level ${watched.level}, ${gameTime(watched.game_ms)}`;
        if (watched.status === "rejected") about += ` (abgelehnt: ${watched.reason})`;
        else if (watched.status === "verified") about += ` (Liste „${listName(watched.list)}“)`;
        else about += " (wird noch geprüft)";
      } else if (params.get("watch") === "file") {
        about = "die gewählte Aufzeichnung";
      }
      let line;
      if (replayEnded) line = `Die Wiedergabe ist zu Ende${about ? ": " + about : ""}.`;
      else if (ended) line = `Die Aufzeichnung lässt sich nicht abspielen${said ? ": " + said : "."}`;
      else line = `Wiedergabe${about ? ": " + about : ""} – Tasten und Klicks wirken nicht.`;
      dom.watch.textContent = line;
      dom.watch.dataset.ended = replayEnded ? "1" : "";
      // The board's word on the run, once the line says it.
      dom.watch.dataset.status = watched && watched.status ? watched.status : "";
    }
    dom.watch.hidden = !watching;
    place();
  }

  // The cabinet's place: below the picture where there is room (above the
  // touch buttons), else beside it (between it and the buttons), else over
  // the picture's foot; there only when it has something to say beyond
  // its links.
  function place() {
    if (!dom.cabinet) return;
    const canvas = document.getElementById("canvas");
    const vw = window.innerWidth, vh = window.innerHeight;
    const shown = canvas.style.display !== "none";
    const r = shown ? canvas.getBoundingClientRect() : {left: 0, right: vw, top: 0, bottom: 0, width: vw};
    let floor = vh, leftWall = 0, rightWall = vw;
    for (const b of document.querySelectorAll("#pad button")) {
      const p = b.getBoundingClientRect();
      if (p.height === 0) continue;
      if (p.top >= r.bottom - 1) floor = Math.min(floor, p.top);
      else if (p.left >= r.right - 1) rightWall = Math.min(rightWall, p.left);
      else if (p.right <= r.left + 1) leftWall = Math.max(leftWall, p.right);
    }
    const c = dom.cabinet.style;
    const width = Math.min(Math.max(r.width, Math.min(442, vw)), vw);
    Object.assign(c, {left: Math.max(0, r.left + (r.width - width) / 2) + "px", width: width + "px",
                      top: "0px", background: "", display: ""});
    const h = dom.cabinet.offsetHeight;
    if (!shown || floor - r.bottom >= h) {
      c.top = (shown ? r.bottom : vh - h - 8) + "px";
      return;
    }
    const right = rightWall - r.right, left = r.left - leftWall;
    if (Math.max(left, right) >= 190) {
      const w = Math.min(Math.max(left, right), 320);
      Object.assign(c, {width: w + "px", top: r.top + "px", left: (right >= left ? r.right : r.left - w) + "px"});
      return;
    }
    const says = !dom.form.hidden || !dom.status.hidden || !dom.watch.hidden || !dom.message.hidden;
    Object.assign(c, {top: Math.max(0, floor - dom.cabinet.offsetHeight) + "px", background: "rgba(0, 0, 0, 0.75)",
                      display: says ? "" : "none"});
  }

  // --- Entering a game ---------------------------------------------------
  // Looks at the game while it sleeps: when a panel comes, the run up to
  // that moment is kept for the form; when it goes, the form goes too.
  function look() {
    if (!Module || !Module.calledRun || watching || document.body.dataset.ended === "1") return;
    const text = Module.UTF8ToString(Module._meldra_page_state());
    const space = text.indexOf(" ");
    const now = text.slice(0, space);
    if (now === panel) return;
    panel = now;
    // The run file so far, closed at this instant by the game's recorder.
    run = panel === "-" ? null : Module.UTF8ToString(Module._meldra_page_closed_run()) || null;
    show();
  }

  async function enter(name) {
    if (!run) return;
    const sent = run;
    try {
      localStorage.setItem(NAME, name);
    } catch (e) { /* not remembered */ }
    let query = `name=${encodeURIComponent(name)}`;
    if (session) query += `&session=${encodeURIComponent(session)}`;
    entry = {sent, status: "sending"};
    run = null;
    document.getElementById("canvas").focus();  // the keys are the game's again
    report("Wird gesendet …");
    let j;
    try {
      j = await fetch(`api/runs?${query}`, {method: "POST", headers: {"Content-Type": "text/plain"}, body: sent})
        .then(answer);
    } catch (e) {
      j = {error: e.message};
    }
    if (j.error || typeof j.id !== "string") {
      entry = null;
      report(`Nicht eingetragen: ${j.error || "keine Antwort"}`, true);
      if (panel !== "-") run = sent;  // it may be sent again
      show();
      return;
    }
    entry = Object.assign({sent}, j);
    follow(j.id);
  }

  // Asks after the entry until the service has replayed it.
  async function follow(id) {
    for (let wait = 500; ; wait = Math.min(wait * 1.5, 3000)) {
      if (!entry || entry.id !== id) return;
      let j;
      try {
        j = await fetch(`api/runs/${encodeURIComponent(id)}`, {cache: "no-store"}).then(answer);
      } catch (e) {
        j = {error: e.message};
      }
      if (!entry || entry.id !== id) return;
      if (j.status === "verified") {
        Object.assign(entry, j);
        const rank = await place_of(j);
        report(`${j.name}: ${rank ? `Platz ${rank}` : "eingetragen, nicht unter den besten 100"} ` +
               `in der Liste „${listName(j.list)}“, ${points(j.score)}, Level ${j.level}, ` +
               `${gameTime(j.game_ms)}.`, false, j);
        return;
      }
      if (j.status === "rejected") {
        Object.assign(entry, j);
        report(`${j.name}: abgelehnt: ${j.reason}`, true, j);
        return;
      }
      if (j.status === "duplicate") {
        // The same game as a run verified before: that one holds the place.
        Object.assign(entry, j);
        report(`${j.name}: dasselbe Spiel wie ein schon geprüfter Lauf, der seinen Platz ` +
               `in der Bestenliste schon hat (${points(j.score)}, Level ${j.level}).`, true,
               {...j, id: j.same_as});
        return;
      }
      if (j.httpStatus === 404) {
        report(`Nicht eingetragen: ${j.error}`, true);
        return;
      }
      report(j.error ? `Wird geprüft … (${j.error})` : "Wird geprüft …");
      await new Promise((resolve) => setTimeout(resolve, wait));
    }
  }

  // The entry's place on its board, if it is among the best 100.
  async function place_of(run) {
    const version = (entry.sent.match(/^# Meldra-Tarvok (\S+) run file/) || [])[1];
    let query = `list=${encodeURIComponent(run.list)}`;
    if (version) query += `&version=${encodeURIComponent(version)}`;
    try {
      const board = await fetch(`api/board?${query}`, {cache: "no-store"}).then(answer);
      const e = (board.entries || []).find((e) => e.id === run.id);
      return e ? e.rank : null;
    } catch (e) {
      return null;
    }
  }

  function report(text, refused, run) {
    dom.status.textContent = text;
    dom.status.className = refused ? "refused" : "";
    dom.status.hidden = false;
    dom.status.dataset.status = run ? run.status : "";
    if (run) {
      dom.status.append(" ", element("a", {href: `index.html?run=${encodeURIComponent(run.id)}`,
                                           textContent: "Ansehen"}));
    }
    show();
  }

  // --- Words -------------------------------------------------------------
  function points(n) {
    return `${n} ${n === 1 ? "Punkt" : "Punkte"}`;
  }
  function gameTime(ms) {
    const s = Math.floor(ms / 1000);
    return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")},${Math.floor(ms % 1000 / 100)} min`;
  }
  function listName(list) {
    return list === "live" ? "live" : "alle";
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", build);
  else build();

  return {begin, heard};
})();
