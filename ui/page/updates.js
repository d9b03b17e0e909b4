/* ==== the version, the site's address and the update check ==== */
const Updates = (() => {
  const { $, readJSON, isObject, txt, api, openUrl, showFlex, hideEl, el, icon } = Shared;
  const { T } = Lang;

  /* The site address comes with "/api/info" (it follows the client's own configuration). */
  function setSiteUrl(site) {
    if (typeof site === 'string' && /^https?:\/\/[^\s/]+$/i.test(site)) store.set({site});
  }
  store.subscribe(['site'], ({site}) => {
    let host = site;
    try { host = new URL(site).host; } catch (e) { /* keep the text */ }
    $('linkSite').textContent = host;
    $('linkSite').href = site;
    $('linkPrivacy').href = site + '/privacy.html';
    $('linkTerms').href = site + '/terms.html';
  });
  /* Where a new version is downloaded: the address the check gave, else the site. */
  const downloadUrl = () => store.state.update.url || store.state.site;
  async function openDownload() {
    const url = downloadUrl();
    try { await openUrl(url); } catch (e) { window.open(url, '_blank'); }
  }

  /* ---- the check's row in the settings and the version pill, in the page's language */
  function setChip(text, colour) {
    const chip = el('span', 'chip-pill', text);
    if (colour) { chip.style.color = colour; chip.style.borderColor = colour; }
    $('checkUpdChev').replaceChildren(chip);
  }
  function setUpdIcon(name, colour, spinning) {
    const box = $('checkUpdIcon');
    box.innerHTML = icon(name, 18);
    box.style.color = colour || '';
    box.firstElementChild.classList.toggle('spinning', !!spinning);
  }
  function setUpdStatus(text, colour) {
    $('checkUpdStatus').textContent = text;
    $('checkUpdStatus').title = text;
    $('checkUpdStatus').style.color = colour || '';
  }
  /* update.shown: the last check's answer, {word: "available", ver, changes}, {word: "current"},
     {word: "none"} (no answer), or null while a check runs. */
  function render({update: {running, shown: u}}) {
    if (!u) {
      if (!running) return;
      setUpdIcon('refresh', '', true);
      setUpdStatus(T('Проверяем…'), '');
      $('checkUpdChev').textContent = '';
    } else if (u.word === 'available') {
      const pill = $('verPill');
      pill.classList.add('has-update');
      $('verPillText').textContent = 'v' + u.ver;
      $('verPillText').title = 'v' + u.ver;
      showFlex(pill);
      $('updVer').textContent = 'v' + u.ver;
      if (u.changes) { $('updChanges').textContent = u.changes; $('updChanges').title = u.changes; }
      setUpdIcon('warn', '#f9a500', false);
      pill.title = T('Доступна версия ') + u.ver;
      setUpdStatus(T('Доступна ') + u.ver + (u.changes ? ' · ' + u.changes : ''), '#f9a500');
      setChip(T('Скачать ↗'), '#f9a500');
    } else if (u.word === 'current') {
      setUpdIcon('check', '#4d4', false);
      setUpdStatus(T('Актуальная версия'), '#4d4');
      setChip(T('Готово'), '#4d4');
    } else {
      setUpdIcon('refresh', '', false);
      setUpdStatus(T('Нет соединения'), '#888');
      setChip(T('Проверить'), '');
    }
  }
  store.subscribe(['update', 'lang'], render);
  function setUpdate(patch) { store.set({update: {...store.state.update, ...patch}}); }

  /* ---- the banner: shown for a version on offer until the user closes it for that version */
  const banner = { remembered: '' };   // the version of a banner shown from the last load's answer
  function dismissedVersion() {
    try { return localStorage.getItem('updateDismissed') || ''; } catch (e) { return ''; }
  }
  async function doUpdateCheck() {
    if (store.state.update.running) return;
    setUpdate({running: true, shown: null});
    let j = null, answered = false;
    try { j = await readJSON(await api('/api/updates')); answered = true; } catch (e) { /* below */ }
    if (answered && isObject(j) && j.available === true) {
      const ver = txt(j.version), changes = txt(j.changes);
      // a banner the user closed for this version stays closed after a reload (the pill stays)
      const dismissed = dismissedVersion();
      setUpdate({running: false, available: true, url: txt(j.url), shown: {word: 'available', ver, changes}});
      if (dismissed !== ver) showFlex('updateBanner');
      rememberUpdate(dismissed !== ver ? {ver, changes} : null);
    } else if (answered) {
      rememberUpdate(null);
      hideEl('updateBanner');
      setUpdate({running: false, available: false, shown: {word: 'current'}});
    } else {
      setUpdate({running: false, available: false, shown: {word: 'none'}});
    }
  }
  /* The banner of the last answer is shown again at once on the next load, before the check has
     answered, so that it does not push the screen down a moment after load; the answer then keeps,
     changes or removes it. */
  function rememberUpdate(u) {
    try {
      if (u) localStorage.setItem('updateBanner', JSON.stringify(u));
      else localStorage.removeItem('updateBanner');
    } catch (e) { /* this load only */ }
  }
  function showRememberedUpdate() {
    let u = null;
    try { u = JSON.parse(localStorage.getItem('updateBanner') || 'null'); } catch (e) { u = null; }
    if (!isObject(u) || !txt(u.ver) || txt(u.ver) === dismissedVersion()) return;
    const ver = txt(u.ver), changes = txt(u.changes);
    $('updVer').textContent = 'v' + ver;
    if (changes) { $('updChanges').textContent = changes; $('updChanges').title = changes; }
    banner.remembered = ver;
    showFlex('updateBanner');
  }
  /* Start-up: the version read and the update check go out together. */
  function loadVersionAndUpdates() {
    showRememberedUpdate();
    api('/api/info').then(readJSON).then(j => {
      if (!isObject(j)) return;
      if (j.version) $('aboutVer').textContent = txt(j.version);
      setSiteUrl(j.site);
    }).catch(() => {});
    doUpdateCheck();
  }
  $('checkUpdBtn').addEventListener('click', () => { if (store.state.update.available) openDownload(); else doUpdateCheck(); });
  $('verPill').addEventListener('click', () => showFlex('updateBanner'));
  $('updBtn').addEventListener('click', openDownload);
  $('updClose').addEventListener('click', () => {
    hideEl('updateBanner');
    const shown = store.state.update.shown;
    const ver = shown && shown.ver ? shown.ver : banner.remembered;
    if (ver) { try { localStorage.setItem('updateDismissed', ver); } catch (e) { /* this page only */ } }
    rememberUpdate(null);
  });

  return { loadVersionAndUpdates, setUpdate };
})();
