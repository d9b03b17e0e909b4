/* ==== settings and account ==== */
const Settings = (() => {
  const { inEnglish, $, toast, readJSON, isObject, txt, api, postJSON, showFlex, hideEl, showPanel,
      panelReturn, openFromSettings, backFrom, panelOpen, el, icon } = Shared;
  const { clientName, T } = Lang;
  const { connection, clientAway, clientBackHooks } = Home;
  const { swapText, restoreText, isStandInSubscription, notePlan } = Pickers;

  /* The site address comes with "/api/info" (it follows the client's own configuration); the bot's
     address follows the handle shown in the link-code dialog. */
  const BOT_HANDLE = ($('linkBotName') && $('linkBotName').textContent.trim()) || '@velmovpn_bot';
  const BOT_URL = 'https://t.me/' + BOT_HANDLE.replace(/^@/, '');
  $('linkBot').href = BOT_URL;
  const SWITCHES = [
    ['autoConnect', 'autoConnect'], ['killSwitch', 'killSwitch'], ['adBlocker', 'adBlocker'],
    ['closeToTray', 'closeToTray'], ['startMin', 'startMinimized'], ['runAtStartup', 'runAtStartup']
  ];
  const account = {
    siteUrl: 'https://velmovpn.com',
    settingsRecord: null,       // the settings record read when the panel opened
    downloadUrl: 'https://velmovpn.com',
    updateRunning: false,
    updateAvailable: false,
    updateShown: null,          // the last check's answer the texts show: {word, ver, changes}
    bannerRemembered: '',       // the version of a banner shown from the last load's answer
    linkCommand: '',            // the "/connect <code>" command of the link-code dialog
    subRetry: null,             // the next subscription read while the plan is unknown
  };

  function openUrl(url) { return postJSON('/api/open-url', {url: url}); }

  function setSiteUrl(site) {
    if (typeof site !== 'string' || !/^https?:\/\/[^\s/]+$/i.test(site)) return;
    if (account.downloadUrl === account.siteUrl) account.downloadUrl = site;
    account.siteUrl = site;
    let host = site;
    try { host = new URL(site).host; } catch (e) { /* keep the text */ }
    $('linkSite').textContent = host;
    $('linkSite').href = site;
    $('linkPrivacy').href = site + '/privacy.html';
    $('linkTerms').href = site + '/terms.html';
  }

  /* ---- opening and saving */
  /* A change the engine reads when it starts: a reconnect applies it while connected; otherwise it
     simply applies with the next connect. */
  function afterSaveWord() {
    return connection.state === 'connected' ? 'Сохранено — переподключите VPN' : 'Сохранено — подействует при следующем подключении';
  }
  async function loadSettingsPanel() {
    try {
      const j = await readJSON(await api('/api/info'));
      if (isObject(j) && j.version) $('aboutVer').textContent = txt(j.version);
    } catch (e) { /* ignored */ }
    let rec;
    try {
      rec = await readJSON(await api('/api/settings'));
      if (!isObject(rec)) throw new Error('not a record');
    } catch (e) { account.settingsRecord = null; markSettingsGone(true); return; }
    account.settingsRecord = rec;
    markSettingsGone(false);
    for (const [box, key] of SWITCHES)
      $(box).checked = key === 'closeToTray' ? rec[key] !== false : rec[key] === true;
    loadSubscription();
  }

  /* The client does not answer: the panel says so instead of showing defaults as if stored, and
     nothing on it can be changed until the record has been read. */
  function markSettingsGone(gone) {
    $('settingsPanel').classList.toggle('gone', gone);
    for (const [box] of SWITCHES) $(box).disabled = gone;
    $('saveSet').disabled = gone;
  }
  $('gearBtn').addEventListener('click', () => {
    markSettingsGone(clientAway());
    showPanel('settingsPanel');
    loadSettingsPanel();
  });
  clientBackHooks.push(() => { if (panelOpen('settingsPanel')) loadSettingsPanel(); });

  /* Writes the record the panel shows; true when the client took it. Saves run one after another,
     each with the switches as they are when it starts. */
  const settingsSaves = { chain: Promise.resolve(true) };
  function saveSettings() {
    const run = settingsSaves.chain.then(saveSettingsNow, saveSettingsNow);
    settingsSaves.chain = run;
    return run;
  }
  async function saveSettingsNow() {
    let maskId = 'auto';
    try {
      const j = await readJSON(await api('/api/status'));
      if (isObject(j) && typeof j.maskId === 'string' && j.maskId) maskId = j.maskId;
    } catch (e) { /* "auto" */ }
    let base = account.settingsRecord;
    if (!base) {
      /* The read at opening failed: read again rather than wipe the stored choices. */
      try { const j = await readJSON(await api('/api/settings')); if (isObject(j)) base = j; } catch (e) { /* empty */ }
    }
    if (!base) return false;   // nothing known to keep the other choices from: nothing is written
    const rec = {
      closeToTray: $('closeToTray').checked,
      startMinimized: $('startMin').checked,
      exitOnClose: false,
      autoConnect: $('autoConnect').checked,
      runAtStartup: $('runAtStartup').checked,
      selectedMaskId: maskId,
      selectedProtocol: txt(base.selectedProtocol),
      selectedServerId: txt(base.selectedServerId),
      selectedServerHost: txt(base.selectedServerHost),
      killSwitch: $('killSwitch').checked,
      adBlocker: $('adBlocker').checked,
      locale: txt(base.locale)
    };
    try {
      const r = await postJSON('/api/settings', rec);
      if (!r.ok) return false;
    } catch (e) { return false; }
    account.settingsRecord = {...base, ...rec};
    return true;
  }
  function showSaved() {
    const b = $('saveSet');
    swapText(b, T('Сохранено'));
    b.classList.add('saved');
    toast(T('Сохранено'));
    setTimeout(() => { restoreText(b); b.classList.remove('saved'); }, 1600);
  }
  $('saveSet').addEventListener('click', async () => {
    if (await saveSettings()) showSaved();
    else toast(T('Не удалось сохранить: VELMO не отвечает'));
  });
  /* A switch takes effect when it is turned: nothing is lost by leaving the panel. A change the
     client did not take is turned back, and said so. */
  for (const [box] of SWITCHES) {
    $(box).addEventListener('change', async () => {
      const want = $(box).checked;
      if (await saveSettings()) { toast(T(box === 'adBlocker' ? afterSaveWord() : 'Сохранено')); return; }
      if ($(box).checked === want) $(box).checked = !want;
      toast(T('Не удалось сохранить: VELMO не отвечает'));
    });
  }

  /* ---- account card */
  function fmtSubDate(v) {
    if (v === null || v === undefined || v === '') return '';
    const d = new Date(v);
    if (isNaN(d.getTime())) return '';
    return d.toLocaleDateString(inEnglish() ? 'en-GB' : 'ru-RU', {day: '2-digit', month: '2-digit', year: 'numeric'});
  }
  function renderSubscription(s) {
    const en = inEnglish();
    const tier = txt(s.tier);
    const pro = tier === 'pro' && s.isActive !== false;
    const expired = tier === 'expired' || (tier === 'pro' && s.isActive === false);
    const tierEl = $('subTier'), meta = $('subMeta');
    // 1. the plan line
    if (pro) {
      tierEl.textContent = 'Pro';
      tierEl.append(el('span', 'sub-active', en ? ' · active' : ' · активна'));
    } else {
      tierEl.textContent = T(expired ? 'Pro истекла' : 'Бесплатно');
      const ended = expired ? fmtSubDate(s.expiresAt) : '';
      if (ended) tierEl.append(el('span', 'sub-active', ' · ' + ended));   // when it ended, as the service says
    }
    // 2. the details line
    if (pro) {
      const parts = [];
      const days = typeof s.days === 'number' ? Math.floor(s.days) : 0;
      if (days > 0) parts.push(en ? days + ' days left' : 'осталось ' + days + ' дн.');
      const date = fmtSubDate(s.expiresAt);
      if (date) parts.push((en ? 'until ' : 'до ') + date);
      const dv = isObject(s.devices) ? s.devices : null;
      if (dv && typeof dv.used === 'number' && typeof dv.limit === 'number')
        parts.push((en ? 'devices ' : 'устройств ') + dv.used + '/' + dv.limit);
      meta.textContent = parts.join(' · ');
    } else {
      // what the service marks: its servers of the Pro tier (the server list marks them too); the
      // number of devices is the service's to say (Pro shows "used/limit" as it sends them)
      meta.textContent = T('Доступны серверы без метки PRO. Pro — все серверы и больше устройств.');
    }
    // 3. the Pro button: renew for a Pro account, current or lapsed; buy otherwise
    if (pro || expired) swapText($('buyProBtn'), T('Продлить Pro в Telegram'));
    else restoreText($('buyProBtn'));
    // 4. Telegram linking
    if (s.linked === true) {
      $('linkTgBtn').style.display = 'none';
      $('subLinked').textContent = T('✓ Telegram привязан');
      $('subLinked').style.display = 'block';
    } else {
      $('linkTgBtn').style.display = '';
      $('subLinked').style.display = 'none';
    }
    // 5. the card's look follows the plan
    $('subCard').classList.toggle('pro', pro);
    $('subCard').classList.toggle('expired', expired);
  }
  const SUBSCRIPTION_RETRY_MS = 15000;
  /* The plan cannot be known now: say so, offer nothing that depends on it, and ask again later
     while the settings panel is open. */
  function renderSubscriptionUnknown() {
    $('subTier').textContent = T('Тариф сейчас неизвестен');
    $('subMeta').textContent = T('Нет связи с сервером VELMO. Тариф появится, когда связь вернётся.');
    restoreText($('buyProBtn'));
    $('buyProBtn').style.display = 'none';
    $('linkTgBtn').style.display = 'none';
    $('subLinked').style.display = 'none';
    $('subCard').classList.remove('pro', 'expired');
    $('subCard').classList.add('unknown');
    clearTimeout(account.subRetry);
    account.subRetry = setTimeout(() => { if (panelOpen('settingsPanel')) loadSubscription(); }, SUBSCRIPTION_RETRY_MS);
  }
  async function loadSubscription() {
    let s;
    try {
      s = await readJSON(await api('/api/subscription'));
      if (!isObject(s)) throw new Error('not an object');
    } catch (e) {
      renderSubscriptionUnknown();
      return;
    }
    notePlan(s);   // the server list's marks follow the plan
    if (isStandInSubscription(s)) { renderSubscriptionUnknown(); return; }
    clearTimeout(account.subRetry);
    $('subCard').classList.remove('unknown');
    $('buyProBtn').style.display = '';
    renderSubscription(s);
  }
  clientBackHooks.push(() => { if (panelOpen('settingsPanel')) loadSubscription(); });

  $('buyProBtn').addEventListener('click', () => { openUrl(BOT_URL).catch(() => {}); });

  /* ---- Telegram linking */
  $('linkTgBtn').addEventListener('click', async () => {
    const b = $('linkTgBtn');
    b.disabled = true;
    swapText(b, T('Получаем код…'));
    try {
      const r = await api('/api/link-code', {method: 'POST'});
      if (!r.ok) throw new Error('status ' + r.status);
      const j = await readJSON(r);
      const code = isObject(j) ? txt(j.code) : '';
      if (!code) throw new Error('no code');
      account.linkCommand = '/connect ' + code;
      $('linkCode').textContent = account.linkCommand;
      $('linkModal').classList.add('show');
    } catch (e) {
      $('subLinked').textContent = T('Не удалось получить код, попробуйте позже');
      $('subLinked').style.display = 'block';
    }
    b.disabled = false;
    restoreText(b);
  });
  function closeLinkModal() { $('linkModal').classList.remove('show'); }
  $('linkCopyBtn').addEventListener('click', () => {
    const b = $('linkCopyBtn');
    if (navigator.clipboard) navigator.clipboard.writeText(account.linkCommand).catch(() => {});
    swapText(b, T('Скопировано ✓'));
    setTimeout(() => restoreText(b), 1500);
  });
  $('linkOpenBot').addEventListener('click', () => {
    openUrl(BOT_URL + '?text=' + encodeURIComponent(account.linkCommand)).catch(() => {});
    closeLinkModal();
  });
  $('linkCloseBtn').addEventListener('click', closeLinkModal);
  $('linkModal').addEventListener('click', e => { if (e.target === $('linkModal')) closeLinkModal(); });

  /* ---- domain tunnel sheet */
  $('openSplit').addEventListener('click', async () => {
    openFromSettings('splitPanel');
    let groups;
    try {
      const j = await readJSON(await api('/api/domain-tunnel'));
      groups = isObject(j) && Array.isArray(j.groups) ? j.groups : [];
    } catch (e) { delete panelReturn.splitPanel; return; }      // the sheet stays closed
    const card = el('div', 'set-card');
    for (const g of groups) {
      if (!isObject(g)) continue;
      const row = el('label', 'set-item');
      const badge = el('span', 'set-item-ico split-badge', txt(g.badge));
      const text = el('div', 'set-item-text');
      const domains = Array.isArray(g.domains) ? g.domains.slice(0, 3).map(txt) : [];
      const title = el('div', 'set-item-title split-name', clientName('group', txt(g.id), txt(g.name)));
      title.setAttribute('data-id', txt(g.id));
      title.setAttribute('data-ru', txt(g.name));
      text.append(title, el('div', 'set-item-desc', domains.join(', ') + '…'));
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = g.enabled === true;
      box.setAttribute('data-id', txt(g.id));
      row.append(badge, text, box, el('span', 'set-toggle'));
      card.append(row);
    }
    $('splitGroups').replaceChildren(card);
    showPanel('splitPanel');
  });
  $('saveSplit').addEventListener('click', async () => {
    const ids = Array.from($('splitGroups').querySelectorAll('input[type=checkbox]'))
      .filter(b => b.checked).map(b => b.getAttribute('data-id'));
    try { await postJSON('/api/domain-tunnel', {enabled: ids}); } catch (e) { return; }
    backFrom($('splitPanel'));
    toast(T(afterSaveWord()));
  });

  function repaintSplitNames() {
    $('splitGroups').querySelectorAll('.split-name').forEach(t => {
      t.textContent = clientName('group', t.getAttribute('data-id'), t.getAttribute('data-ru'));
    });
  }

  /* ---- support sheet
     Only a message the service took is cleared: on any failure the text stays in the box, the sheet
     stays open and says so, and offers the text for copying and the bot as another way to write. */
  const support = { sending: false, failure: '' };
  function supportFailed(why) {
    support.failure = why;
    $('supportFailText').textContent = T(why);
    $('supportFail').classList.add('show');
  }
  $('openSupport').addEventListener('click', () => { openFromSettings('supportPanel'); showPanel('supportPanel'); });
  $('sendSupport').addEventListener('click', async () => {
    const msg = $('supportMsg').value.trim();
    if (!msg || support.sending) return;
    support.sending = true;
    $('sendSupport').disabled = true;
    $('supportFail').classList.remove('show');
    let r = null;
    try { r = await postJSON('/api/support', {message: msg}); } catch (e) { r = null; }
    support.sending = false;
    $('sendSupport').disabled = false;
    if (!r) return supportFailed('Сообщение не отправлено: нет связи с VELMO. Текст сохранён — отправьте ещё раз, когда VELMO запустится, или напишите боту.');
    if (!r.ok) return supportFailed('Сообщение не отправлено: сервис поддержки не ответил. Текст сохранён — отправьте ещё раз позже, скопируйте его или напишите боту.');
    $('supportMsg').value = '';
    backFrom($('supportPanel'));
    toast(T('Отправлено'));
  });
  $('supportMsg').addEventListener('input', () => $('supportFail').classList.remove('show'));
  new MutationObserver(() => { if (!$('supportFail').classList.contains('show')) support.failure = ''; })
    .observe($('supportFail'), {attributes: true, attributeFilter: ['class']});
  $('supportCopy').addEventListener('click', () => {
    const msg = $('supportMsg').value;
    if (navigator.clipboard) navigator.clipboard.writeText(msg).then(() => toast(T('Скопировано ✓')), () => {});
  });
  $('supportBot').addEventListener('click', () => {
    const msg = $('supportMsg').value.trim();
    const url = BOT_URL + (msg ? '?text=' + encodeURIComponent(msg) : '');
    openUrl(url).catch(() => { window.open(url, '_blank'); });
  });

  /* ---- other buttons and links */
  $('openData').addEventListener('click', () => { api('/api/open-data', {method: 'POST'}).catch(() => {}); });
  $('openSite').addEventListener('click', () => { window.open(account.siteUrl, '_blank'); });
  document.querySelectorAll('#setBody a.set-ext').forEach(a => a.addEventListener('click', e => {
    e.preventDefault();
    openUrl(a.href).catch(() => {});
  }));

  /* ---- version and update check */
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
  async function openDownload() {
    try { await openUrl(account.downloadUrl); } catch (e) { window.open(account.downloadUrl, '_blank'); }
  }
  async function doUpdateCheck() {
    if (account.updateRunning) return;
    account.updateRunning = true;
    setUpdIcon('refresh', '', true);
    account.updateShown = null;
    setUpdStatus(T('Проверяем…'), '');
    $('checkUpdChev').textContent = '';
    let j = null, answered = false;
    try { j = await readJSON(await api('/api/updates')); answered = true; } catch (e) { /* below */ }
    if (answered && isObject(j) && j.available === true) {
      const ver = txt(j.version), changes = txt(j.changes);
      account.updateAvailable = true;
      account.downloadUrl = txt(j.url) || account.siteUrl;
      const pill = $('verPill');
      pill.classList.add('has-update');
      account.updateShown = {word: 'available', ver, changes};
      $('verPillText').textContent = 'v' + ver;
      $('verPillText').title = 'v' + ver;
      showFlex(pill);
      $('updVer').textContent = 'v' + ver;
      if (changes) { $('updChanges').textContent = changes; $('updChanges').title = changes; }
      // a banner the user closed for this version stays closed after a reload (the pill stays)
      let dismissed = '';
      try { dismissed = localStorage.getItem('updateDismissed') || ''; } catch (e) { /* none */ }
      if (dismissed !== ver) showFlex('updateBanner');
      rememberUpdate(dismissed !== ver ? {ver, changes} : null);
      setUpdIcon('warn', '#f9a500', false);
    } else if (answered) {
      account.updateAvailable = false;
      rememberUpdate(null);
      hideEl('updateBanner');
      setUpdIcon('check', '#4d4', false);
      account.updateShown = {word: 'current'};
    } else {
      account.updateAvailable = false;
      setUpdIcon('refresh', '', false);
      account.updateShown = {word: 'none'};
    }
    paintUpdateTexts();
    account.updateRunning = false;
  }
  /* The texts of the last update check's answer, in the page's language. */
  function paintUpdateTexts() {
    const u = account.updateShown;
    if (!u) {
      if (account.updateRunning) setUpdStatus(T('Проверяем…'), '');
      return;
    }
    if (u.word === 'available') {
      $('verPill').title = T('Доступна версия ') + u.ver;
      setUpdStatus(T('Доступна ') + u.ver + (u.changes ? ' · ' + u.changes : ''), '#f9a500');
      setChip(T('Скачать ↗'), '#f9a500');
    } else if (u.word === 'current') {
      setUpdStatus(T('Актуальная версия'), '#4d4');
      setChip(T('Готово'), '#4d4');
    } else {
      setUpdStatus(T('Нет соединения'), '#888');
      setChip(T('Проверить'), '');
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
    let u = null, dismissed = '';
    try {
      u = JSON.parse(localStorage.getItem('updateBanner') || 'null');
      dismissed = localStorage.getItem('updateDismissed') || '';
    } catch (e) { u = null; }
    if (!isObject(u) || !txt(u.ver) || txt(u.ver) === dismissed) return;
    const ver = txt(u.ver), changes = txt(u.changes);
    $('updVer').textContent = 'v' + ver;
    if (changes) { $('updChanges').textContent = changes; $('updChanges').title = changes; }
    account.bannerRemembered = ver;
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
  $('checkUpdBtn').addEventListener('click', () => { if (account.updateAvailable) openDownload(); else doUpdateCheck(); });
  $('verPill').addEventListener('click', () => showFlex('updateBanner'));
  $('updBtn').addEventListener('click', openDownload);
  $('updClose').addEventListener('click', () => {
    hideEl('updateBanner');
    const shown = account.updateShown;
    const ver = shown && shown.ver ? shown.ver : account.bannerRemembered;
    if (ver) { try { localStorage.setItem('updateDismissed', ver); } catch (e) { /* this page only */ } }
    rememberUpdate(null);
  });


  /* Texts the settings and their panels write themselves, in the language chosen. */
  store.subscribe(['lang'], () => {
    if (panelOpen('splitPanel')) repaintSplitNames();
    if (panelOpen('settingsPanel')) loadSubscription();
    paintUpdateTexts();
    if (support.failure) supportFailed(support.failure);
  });

  return { loadVersionAndUpdates, account, loadSubscription };
})();
