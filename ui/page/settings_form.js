/* ==== the settings panel's switches: read when it opens, each one saved when it is turned ==== */
const SettingsForm = (() => {
  const { $, toast, readJSON, isObject, txt, api, postJSON, swapText, restoreText, showPanel, panelOpen } = Shared;
  const { T } = Lang;
  const { clientAway, clientReturned } = Connection;
  const { loadSubscription } = AccountCard;

  const SWITCHES = [
    ['autoConnect', 'autoConnect'], ['killSwitch', 'killSwitch'], ['adBlocker', 'adBlocker'],
    ['closeToTray', 'closeToTray'], ['startMin', 'startMinimized'], ['runAtStartup', 'runAtStartup']
  ];
  /* A change the engine reads when it starts: a reconnect applies it while connected; otherwise it
     simply applies with the next connect. */
  function afterSaveWord() {
    return store.state.page === 'connected' ? 'Сохранено — переподключите VPN' : 'Сохранено — подействует при следующем подключении';
  }

  /* The switches show the record as read; the user's turns since are theirs (each saved at once). */
  store.subscribe(['settingsRead'], ({settingsRead: rec}) => {
    if (!rec) return;
    for (const [box, key] of SWITCHES)
      $(box).checked = key === 'closeToTray' ? rec[key] !== false : rec[key] === true;
  });
  /* The client does not answer: the panel says so instead of showing defaults as if stored, and
     nothing on it can be changed until the record has been read. */
  store.subscribe(['settingsGone'], ({settingsGone: gone}) => {
    $('settingsPanel').classList.toggle('gone', gone);
    for (const [box] of SWITCHES) $(box).disabled = gone;
    $('saveSet').disabled = gone;
  });

  async function loadSettingsPanel() {
    try {
      const j = await readJSON(await api('/api/info'));
      if (isObject(j) && j.version) $('aboutVer').textContent = txt(j.version);
    } catch (e) { /* ignored */ }
    let rec;
    try {
      rec = await readJSON(await api('/api/settings'));
      if (!isObject(rec)) throw new Error('not a record');
    } catch (e) { saves.record = null; store.set({settingsRead: null, settingsGone: true}); return; }
    saves.record = rec;
    store.set({settingsRead: rec, settingsGone: false});
    loadSubscription();
  }
  $('gearBtn').addEventListener('click', () => {
    store.set({settingsGone: clientAway()});
    showPanel('settingsPanel');
    loadSettingsPanel();
  });
  store.subscribe(['page'], (state, was) => { if (clientReturned(state, was) && panelOpen('settingsPanel')) loadSettingsPanel(); });

  /* Writes the record the panel shows; true when the client took it. Saves run one after another,
     each with the switches as they are when it starts, over the record last read or written. */
  const saves = { chain: Promise.resolve(true), record: null };
  function saveSettings() {
    const run = saves.chain.then(saveSettingsNow, saveSettingsNow);
    saves.chain = run;
    return run;
  }
  async function saveSettingsNow() {
    let maskId = 'auto';
    try {
      const j = await readJSON(await api('/api/status'));
      if (isObject(j) && typeof j.maskId === 'string' && j.maskId) maskId = j.maskId;
    } catch (e) { /* "auto" */ }
    let base = saves.record;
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
    saves.record = {...base, ...rec};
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

  return { afterSaveWord, saves };
})();
