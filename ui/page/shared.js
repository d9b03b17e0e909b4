'use strict';
/* The page is served with a Content-Security-Policy that admits exactly this one script and this
   one style sheet (by hash), the page's own origin, the web-font and the flag-image services.
   Consequences for everything written here:
   - no style="" attributes and no on*="" attributes in markup or in built HTML: set styles with
     el.style.x = ... and listeners with addEventListener;
   - values from replies are written with textContent / attribute setters, never as markup;
   - requests go to relative "/api/..." paths only, through api() (it adds the token). */
/* ==== the page's state ====
   One object holds what the views show. A change is store.set(patch); every view that subscribed
   to one of the changed keys then renders its part from the state (a key changed when its new
   value is not the old one, by ===, so a new reply object always counts as a change). Views
   render in the order they subscribed, which is the order of the scripts. Nothing else repaints
   a view by hand: a poll reply or a language switch is one set. A key holds one kind of value
   and is replaced, never changed in place (a Map or an object is set anew). */
const store = (() => {
  const state = {
    lang: 'ru',        // the page's language: "ru" or "en"
    status: {},        // the last status reply of the client
    page: 'disconnected',   // the page's own connection state word (see connection.js)
    blocked: false,    // the kill switch holds the internet blocked (the last status reply says so)
    tunnel: '',        // the status reply's check of the tunnel: "checking", "ok", "down", or none
    error: '',         // the connection's failure text shown in the error state
    errorKind: '',     // ... and its kind as the client words it ("engine-refused", ...; "" unknown)
    fault: '',         // a fault of the page's own, shown where connection failures show
    mask: null,        // the profile the pill shows: {id, name (the client's), cc}, or none yet
    proto: 'auto',     // the protocol word the protocol pill shows
    servers: [],       // the server list as read
    serversRead: false,   // ... and it came from the service itself (not the client's stand-in)
    server: {id: '', host: ''},   // the chosen server ("auto" for the automatic choice), the host sent
    pill: null,        // what the server pill shows: {name, auto, cc, ms (its ping)}; none: the markup's
    pings: new Map(),  // host -> ms of the server list's last measurement, -1 for no answer
    plan: null,        // the account's plan leaves out the Pro tier (true), has it (false), unknown (null)
    subscription: null,   // the account's plan as last read, {reply} (null: it cannot be known); none yet
    settingsRead: null,   // the settings record the panel last read (null: none, or the read failed)
    settingsGone: false,  // the settings panel cannot be used: the client does not answer
    linkCommand: '',   // the "/connect <code>" command of the link-code dialog
    site: 'https://velmovpn.com',   // the site's address as the client names it
    update: {running: false, available: false, shown: null, url: ''},   // the update check (updates.js)
  };
  const views = [];    // {keys, render}
  function set(patch) {
    const changed = Object.keys(patch).filter(k => state[k] !== patch[k]);
    const was = {};
    for (const k of changed) was[k] = state[k];
    Object.assign(state, patch);
    if (!changed.length) return;
    for (const v of views) {
      if (!v.keys.some(k => changed.includes(k))) continue;
      try { v.render(state, was); } catch (e) { console.error(e); }
    }
  }
  /* render(state, was) runs after each set that changes one of keys; was holds the values the
     changed keys had before (for views that follow a change rather than a value). */
  function subscribe(keys, render) { views.push({keys, render}); }
  return { state, set, subscribe };
})();
/* ==== shared helpers ==== */
const Shared = (() => {
  const inEnglish = () => store.state.lang === 'en';

  const $ = id => document.getElementById(id);
  const FLAG_BASE = (document.documentElement.getAttribute('data-flag-base') || '').replace(/\/+$/, '');

  function flagUrl(code) {
    if (typeof code !== 'string' || code.length !== 2 || !FLAG_BASE) return '';
    return FLAG_BASE + '/w40/' + code.toLowerCase() + '.png';
  }
  function setFlagImg(img, code) {
    if (!img) return;
    if (!img.flagWatched) {
      // A flag that fails to load keeps its slot but shows nothing (no broken-image icon); the
      // element may not be in the document yet, so it listens itself.
      img.flagWatched = true;
      img.addEventListener('error', () => { img.style.visibility = 'hidden'; });
      img.addEventListener('load', () => { img.style.visibility = ''; });
    }
    const url = flagUrl(code);
    if (url) {
      if (img.getAttribute('src') !== url) img.src = url;
      img.style.display = 'inline-block';   // img.flag is hidden by default in the style sheet
      img.style.visibility = '';
    } else {
      img.removeAttribute('src');
      img.style.display = 'none';
    }
  }
  /* An image element for a flag; hidden until (and unless) it loads. */
  function flagImg(code, cls) {
    const img = document.createElement('img');
    img.className = 'flag' + (cls ? ' ' + cls : '');
    img.alt = '';
    setFlagImg(img, code);
    return img;
  }
  /* A flag that fails to load keeps its slot but shows nothing (no broken-image icon). */
  document.addEventListener('error', e => {
    const el = e.target;
    if (el && el.tagName === 'IMG') el.style.visibility = 'hidden';
  }, true);
  document.addEventListener('load', e => {
    const el = e.target;
    if (el && el.tagName === 'IMG') el.style.visibility = '';
  }, true);

  function locLabel(rec) {
    if (!rec) return '';
    if (rec.city) return String(rec.city);
    if (rec.country) return String(rec.country);
    return '';
  }
  /* Units of sizes in the page's language ("КБ", "МБ" in Russian). */
  function sizeUnit(u) {
    const ru = !inEnglish();
    return ru ? {B: 'Б', KB: 'КБ', MB: 'МБ', GB: 'ГБ'}[u] : u;
  }
  function perSecond() { return inEnglish() ? '/s' : '/с'; }
  function fmtBps(v) {
    v = Number(v) || 0;
    if (v < 1024) return Math.floor(v) + ' ' + sizeUnit('B') + perSecond();
    if (v < 1048576) return (v / 1024).toFixed(1) + ' ' + sizeUnit('KB') + perSecond();
    return (v / 1048576).toFixed(1) + ' ' + sizeUnit('MB') + perSecond();
  }
  function fmtBytes(v) {
    v = Number(v) || 0;
    if (v < 1024) return Math.floor(v) + ' ' + sizeUnit('B');
    if (v < 1048576) return Math.round(v / 1024) + ' ' + sizeUnit('KB');
    if (v < 1073741824) return (v / 1048576).toFixed(1) + ' ' + sizeUnit('MB');
    return (v / 1073741824).toFixed(2) + ' ' + sizeUnit('GB');
  }
  /* A short message over the window's bottom band (a panel's footer, the Telegram button), never
     over the rows of a list; a newer one replaces the one shown and gets its own time. */
  const toastShown = { timer: null };
  function toast(msg, ms) {
    const el = $('setToast');
    el.textContent = msg;
    el.classList.add('show');
    clearTimeout(toastShown.timer);
    toastShown.timer = setTimeout(() => el.classList.remove('show'), ms || 2000);
  }
  /* Every reply is read through here: its body as JSON (an error for anything else). */
  async function readJSON(r) { return JSON.parse(await r.text()); }
  function isObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
  /* A value from a reply as text ('' for null, undefined, objects). */
  function txt(v) { return (typeof v === 'string') ? v : (typeof v === 'number' || typeof v === 'boolean') ? String(v) : ''; }
  /* The client's token for this run. The app window's address carries a one-time launch code in
     its fragment ("#code=<hex>": never sent to the server, never in a Referer or a log; a command
     line, which every local user can read, never holds the token itself); the page takes it out of
     the address bar and trades it once for the token ("/api/launch"). A tool that hands the page
     the token without a command line may put "#token=<hex>" there instead. The token is kept in
     this window's session storage, so that a reload of the same window still has it. Every request
     sends it in X-Velmo-Token. */
  const access = { token: takeToken() };
  function takeToken() {
    const m = /^#(?:.*&)?(token|code)=([0-9a-fA-F]+)(?:&|$)/.exec(location.hash);
    if (m) {
      history.replaceState(history.state, '', location.pathname + location.search);
      const token = m[1] === 'code' ? tradeLaunchCode(m[2]) : m[2];
      if (token) {
        try { sessionStorage.setItem('token', token); } catch { /* this load only */ }
        return token;
      }
    }
    try { return sessionStorage.getItem('token') || ''; } catch { return ''; }
  }
  /* Waits for the answer: every step of the start needs the token, and the exchange is one short
     request on the loopback. A code that is refused (spent, expired) leaves no token. */
  function tradeLaunchCode(code) {
    try {
      const xhr = new XMLHttpRequest();
      xhr.open('POST', '/api/launch', false);
      xhr.setRequestHeader('Content-Type', 'application/json');
      xhr.send(JSON.stringify({code}));
      if (xhr.status !== 200) return '';
      const token = JSON.parse(xhr.responseText).token;
      return typeof token === 'string' && /^[0-9a-f]{64}$/.test(token) ? token : '';
    } catch { return ''; }
  }
  /* A request to the client's API. */
  function api(path, init = {}) {
    const headers = new Headers(init.headers);
    if (access.token) headers.set('X-Velmo-Token', access.token);
    return fetch(path, {...init, headers});
  }
  const JSON_HEADERS = {'Content-Type': 'application/json'};
  function postJSON(path, body) {
    return api(path, {method: 'POST', headers: JSON_HEADERS, body: JSON.stringify(body)});
  }
  /* Panels, the log panel, banner, pill and change line: display flex / none. */
  function showFlex(el) { if (typeof el === 'string') el = $(el); if (el) el.style.display = 'flex'; }
  function hideEl(el) { if (typeof el === 'string') el = $(el); if (el) el.style.display = 'none'; }
  /* A panel opens at its top; one that is open already stays where it is. */
  function showPanel(id) {
    const e = typeof id === 'string' ? $(id) : id;
    if (!e) return;
    const was = e.style.display === 'flex';
    showFlex(e);
    if (!was) e.querySelectorAll('.panel-scroll').forEach(x => { x.scrollTop = 0; });
  }
  /* Panels opened from the settings panel lead back to it, scrolled where the user left it. */
  const panelReturn = {};   // panel id -> {id, scroll} of the panel it was opened from
  function openFromSettings(id) {
    if (panelOpen('settingsPanel')) {
      panelReturn[id] = {id: 'settingsPanel', scroll: $('setBody').scrollTop, opener: document.activeElement};
      hidePanel('settingsPanel');
    } else {
      delete panelReturn[id];
    }
  }
  function backFrom(panel) {
    hidePanel(panel);
    const back = panelReturn[panel.id];
    if (!back) return;
    delete panelReturn[panel.id];
    showFlex(back.id);
    $(back.id).querySelectorAll('.panel-scroll').forEach(x => { x.scrollTop = back.scroll; });
    // after the layers have followed the change (their observer runs first), the focus goes back
    // to the row that opened the panel
    const opener = back.opener;
    if (opener && $(back.id).contains(opener)) Promise.resolve().then(() => opener.focus({preventScroll: true}));
  }
  function hidePanel(id) { hideEl(id); }
  function panelOpen(id) { const el = $(id); return !!el && el.style.display === 'flex'; }
  /* Keeps a static caption's own text nodes aside while the script shows another text in its place,
     and puts them back afterwards, so that the language switch still reaches them. */
  const staticText = new WeakMap();
  function swapText(node, text) {
    if (!staticText.has(node)) staticText.set(node, Array.from(node.childNodes));
    node.textContent = text;
  }
  function restoreText(node) {
    const kept = staticText.get(node);
    if (kept) node.replaceChildren(...kept);
  }
  /* An address opened by the client in the user's browser. */
  function openUrl(url) { return postJSON('/api/open-url', {url: url}); }
  /* A small element with a class and a text. */
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  /* Line icons, 24-unit view box, drawn in the current colour. */
  const ICON_PATHS = {
    shield: '<path d="M12 3l7 3v5c0 4.5-3 8.3-7 10-4-1.7-7-5.5-7-10V6z"/><path d="M9 12l2 2 4-4"/>',
    plane: '<path d="M21.5 3.5L2.8 10.7c-.7.3-.7 1.2 0 1.4l4.7 1.6 1.8 5.6c.2.6 1 .8 1.5.3l2.6-2.5 4.9 3.6c.5.4 1.3.1 1.4-.6L22.8 4.7c.2-.8-.6-1.5-1.3-1.2z"/><path d="M7.5 13.7l10.8-7.2-8 8.6"/>',
    power: '<path d="M12 3v8"/><path d="M6.6 6.6a7.5 7.5 0 1 0 10.8 0"/>',
    up: '<path d="M12 19V5"/><path d="M6 11l6-6 6 6"/>',
    down: '<path d="M12 5v14"/><path d="M6 13l6 6 6-6"/>',
    back: '<path d="M15 5l-7 7 7 7"/>',
    refresh: '<path d="M20 12a8 8 0 1 1-2.34-5.66"/><path d="M20 4v5h-5"/>',
    chart: '<path d="M4 20h16"/><path d="M7 16v-5"/><path d="M12 16V6"/><path d="M17 16v-8"/>',
    phone: '<rect x="6" y="2" width="12" height="20" rx="2.5"/><path d="M11 18.5h2"/>',
    check: '<path d="M5 12.5l4.5 4.5L19 7"/>',
    warn: '<path d="M12 3.5L2.5 20h19z"/><path d="M12 10v4.5"/><path d="M12 17.5h0"/>',
    sliders: '<path d="M4 6h10"/><path d="M18 6h2"/><circle cx="16" cy="6" r="2"/><path d="M4 12h4"/><path d="M12 12h8"/><circle cx="10" cy="12" r="2"/><path d="M4 18h12"/><circle cx="18" cy="18" r="2"/>',
    shieldBolt: '<path d="M12 3l7 3v5c0 4.5-3 8.3-7 10-4-1.7-7-5.5-7-10V6z"/><path d="M13 7.5l-3 5h4l-3 5"/>',
    shieldPlain: '<path d="M12 3l7 3v5c0 4.5-3 8.3-7 10-4-1.7-7-5.5-7-10V6z"/>',
    eye: '<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>',
    globe: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z"/>',
    phoneUpdate: '<rect x="6" y="2" width="12" height="20" rx="2.5"/><path d="M12 7v7"/><path d="M9 11l3 3 3-3"/><path d="M11 18.5h2"/>',
    card: '<rect x="3" y="4" width="18" height="16" rx="2.5"/><path d="M3 9h18"/>',
    inbox: '<path d="M4 14h4l1.5 3h5l1.5-3h4"/><path d="M4 14l2.5-8h11l2.5 8v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1z"/>',
    pulse: '<path d="M3 12h4l3-7 4 14 3-7h4"/>',
    bolt: '<path d="M13 2L4 14h7l-1 8 9-12h-7z"/>',
    split: '<path d="M12 21v-7"/><path d="M12 14L6 8"/><path d="M12 14l6-6"/><path d="M6 13V8h5"/><path d="M18 13V8h-5"/>',
    blocked: '<circle cx="12" cy="12" r="9"/><path d="M5.6 5.6l12.8 12.8"/>',
    gear: '<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .34 1.87l.06.06a2 2 0 1 1-2.83 2.83l-.06-.06a1.7 1.7 0 0 0-1.87-.34 1.7 1.7 0 0 0-1 1.55V21a2 2 0 1 1-4 0v-.09a1.7 1.7 0 0 0-1.1-1.56 1.7 1.7 0 0 0-1.87.34l-.06.06a2 2 0 1 1-2.83-2.83l.06-.06a1.7 1.7 0 0 0 .34-1.87 1.7 1.7 0 0 0-1.55-1H3a2 2 0 1 1 0-4h.09a1.7 1.7 0 0 0 1.56-1.1 1.7 1.7 0 0 0-.34-1.87l-.06-.06a2 2 0 1 1 2.83-2.83l.06.06a1.7 1.7 0 0 0 1.87.34H9a1.7 1.7 0 0 0 1-1.55V3a2 2 0 1 1 4 0v.09a1.7 1.7 0 0 0 1 1.55 1.7 1.7 0 0 0 1.87-.34l.06-.06a2 2 0 1 1 2.83 2.83l-.06.06a1.7 1.7 0 0 0-.34 1.87V9a1.7 1.7 0 0 0 1.55 1H21a2 2 0 1 1 0 4h-.09a1.7 1.7 0 0 0-1.55 1z"/>'
  };
  /* The icons written in the markup (svg elements with data-icon) come from the same table. */
  function drawIcons() {
    document.querySelectorAll('svg[data-icon]').forEach(svg => { svg.innerHTML = ICON_PATHS[svg.getAttribute('data-icon')] || ''; });
  }
  function icon(name, size) {
    const s = size || 18;
    return '<svg class="ico" viewBox="0 0 24 24" width="' + s + '" height="' + s + '" aria-hidden="true">' + (ICON_PATHS[name] || '') + '</svg>';
  }
  /* The back button of every panel hides its panel. */
  document.querySelectorAll('.panel .back-btn').forEach(b =>
    b.addEventListener('click', () => backFrom(b.closest('.panel'))));

  /* ==== layers: focus, tab order and Escape ====
     Whatever covers the window (a panel, the log panel, the link-code dialog, onboarding) is the top
     layer. Everything under it is inert (out of the tab order, unreachable by pointer or keyboard);
     opening a layer moves the focus into it, closing it gives the focus back to the control that
     opened it. The layers are shown and hidden by many handlers; this follows their display and
     class changes instead of asking each handler to tell it. */
  const layers = {
    stack: [],                 // open layers, bottom first: {el, opener}
    ids: ['protoPanel', 'serverPanel', 'maskPanel', 'settingsPanel', 'splitPanel', 'supportPanel',
      'statsPanel', 'diagPanel', 'servicesPanel', 'logPanel', 'linkModal', 'onboard', 'noToken'],
  };
  function layerOpen(e) {
    if (e.classList.contains('modal-back') || e.classList.contains('ob-back')) return e.classList.contains('show');
    return e.style.display === 'flex';
  }
  function layerRank(e) { return Number(getComputedStyle(e).zIndex) || 0; }
  function focusInto(e) {
    const target = e.querySelector('[data-autofocus]:not([disabled])') ||
      e.querySelector('button:not([disabled]),textarea,input:not([type=checkbox]),[href],[tabindex]:not([tabindex="-1"])');
    if (target) target.focus({preventScroll: true});
    else { e.tabIndex = -1; e.focus({preventScroll: true}); }
  }
  function syncLayers() {
    const open = layers.ids.map($).filter(e => e && layerOpen(e));
    const before = layers.stack;
    // Layers that closed give the focus back to their opener (when that can take it).
    const kept = before.filter(x => open.includes(x.el));
    const closed = before.filter(x => !open.includes(x.el));
    // Layers that opened remember who had the focus.
    const added = open.filter(e => !before.some(x => x.el === e))
      .map(e => ({el: e, opener: document.activeElement}));
    layers.stack = kept.concat(added).sort((a, b) => layerRank(a.el) - layerRank(b.el));
    const top = layers.stack.length ? layers.stack[layers.stack.length - 1].el : null;
    $('screen').inert = !!top;
    for (const x of layers.stack) x.el.inert = x.el !== top;
    for (const id of layers.ids) { const e = $(id); if (e && !layerOpen(e)) e.inert = false; }
    if (top && added.some(x => x.el === top)) focusInto(top);
    else if (closed.length) {
      const back = closed[closed.length - 1].opener;
      const home = top || $('screen');
      if (back && back.isConnected && home.contains(back) && back.getClientRects().length && !back.disabled) back.focus({preventScroll: true});
      else if (top) focusInto(top);
    }
  }
  function watchLayers() {
    const mo = new MutationObserver(syncLayers);
    for (const id of layers.ids) { const e = $(id); if (e) mo.observe(e, {attributes: true, attributeFilter: ['style', 'class']}); }
    syncLayers();
  }
  /* Escape closes the top layer the way its own close control does. */
  function closeTopLayer() {
    const top = layers.stack.length ? layers.stack[layers.stack.length - 1].el : null;
    if (!top) return false;
    const closer = {
      onboard: 'obSkip', linkModal: 'linkCloseBtn', logPanel: 'logClose',
    }[top.id] || (top.querySelector('.back-btn') || {}).id;
    if (closer && $(closer)) { $(closer).click(); return true; }
    return false;
  }

  return { inEnglish, $, flagUrl, setFlagImg, flagImg, locLabel, fmtBps, fmtBytes, toast, readJSON,
      isObject, txt, access, api, postJSON, openUrl, swapText, restoreText, showFlex, hideEl, showPanel, panelReturn, openFromSettings,
      backFrom, hidePanel, panelOpen, el, drawIcons, icon, watchLayers, closeTopLayer };
})();
