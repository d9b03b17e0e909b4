/* ==== pickers ==== */
const Pickers = (() => {
  const { $, flagUrl, setFlagImg, flagImg, toast, readJSON, isObject, txt, api, postJSON, showPanel,
      hidePanel, panelOpen, el, icon } = Shared;
  const { clientName, T } = Lang;
  const { connection, beginSwitch, switching, clientBackHooks } = Home;

  /* Keeps a static caption's own text nodes aside while the script shows another text in its place,
     and puts them back afterwards, so that the language switch still reaches them. */
  const _staticText = new WeakMap();
  function swapText(node, text) {
    if (!_staticText.has(node)) _staticText.set(node, Array.from(node.childNodes));
    node.textContent = text;
  }
  function restoreText(node) {
    const kept = _staticText.get(node);
    if (kept) node.replaceChildren(...kept);
  }


  const picks = {
    servers: [],                 // the server list as read
    serverId: '',                // the chosen server's id ("auto" for the automatic choice)
    serverHost: '',              // the host the choice was sent with
    ping: new Map(),             // host -> ms, -1 for a failed measurement
    pill: {name: 'Амстердам', auto: false, cc: ''},   // what the server pill shows
    listRead: false,             // the list came from the service itself (not the client's stand-in)
    loads: 0,                    // server list loads started; only the latest one paints
    retryTimer: null,            // the next load while the service has not answered
    freePlan: null,              // the account's plan leaves out the Pro tier (true), has it (false), unknown (null)
  };
  /* How often the list is read again while the client could only offer its stand-in list. */
  const SERVERS_RETRY_MS = 20000;

  const PROTO = {
    auto: {name: 'Авто', icon: 'sliders'},
    rv: {name: 'Стандартный', icon: 'shield'},
    hq: {name: 'Усиленный', icon: 'shieldBolt'}
  };
  function protoOf(word) { return Object.prototype.hasOwnProperty.call(PROTO, word) ? PROTO[word] : null; }

  function setProtoLabel(word) { store.set({proto: word}); }
  function paintProto({proto: word}) {
    const p = protoOf(word);
    $('protoLabel').textContent = T(p ? p.name : 'Авто');
    $('protoIco').innerHTML = icon((p || PROTO.auto).icon, 16);
    document.querySelectorAll('#protoList [data-proto]').forEach(row =>
      row.classList.toggle('on', row.getAttribute('data-proto') === word));
  }
  store.subscribe(['proto', 'lang'], paintProto);
  function statusField(name) { return txt(store.state.status[name]); }

  /* After a choice while connected: the new choice takes effect with the next connect. */
  /* A new choice while connected: the client disconnects and connects again. The screen shows the
     reconnect for the whole switch (the "disconnected" in between is part of it, and so is the old
     connection's "connected" until the new connect has been asked for). */
  async function reconnectAfterChoice(withToast) {
    if (withToast) toast(T('Переподключаемся…'));
    beginSwitch();
    try { await api('/api/disconnect', {method: 'POST'}); } catch (e) { /* the connect still follows */ }
    setTimeout(() => {
      connection.switchConnectAsked = true;
      api('/api/connect', {method: 'POST'}).catch(() => {});
    }, 600);
  }

  $('protoChip').addEventListener('click', () => {
    setProtoLabel(statusField('protocol') || 'auto');
    showPanel('protoPanel');
  });
  document.querySelectorAll('#protoList [data-proto]').forEach(row => row.addEventListener('click', async () => {
    const word = row.getAttribute('data-proto');
    try { await postJSON('/api/protocol', {protocol: word}); } catch (e) { /* ignored */ }
    setProtoLabel(word);
    hidePanel('protoPanel');
    if (connection.state === 'connected' || switching()) reconnectAfterChoice(true);
  }));

  /* ---- servers */

  function srvName(s) { return txt(s && s.city) || txt(s && s.country) || T('Сервер'); }
  function pingColour(ms) { return ms < 100 ? '#34c759' : ms < 250 ? '#e6b800' : '#ff5c5c'; }

  function paintServerPill(name, isAuto, cc, ms) {
    picks.pill = {name: name, auto: !!isAuto, cc: cc || '', ms: ms};
    const flag = $('serverFlag');
    if (isAuto) { flag.removeAttribute('src'); flag.style.display = 'none'; } else setFlagImg(flag, cc);
    const label = $('serverLabel');
    label.textContent = '';
    if (isAuto) label.append(el('span', 'srv-star', '✦'), ' ');
    // "Авто" names the server it chose when the list holds it
    const chosen = isAuto ? autoChoiceName() : '';
    if (chosen) name = name + ' · ' + chosen;
    // the name gives way to the ping, never the other way round; the pill's tooltip has both
    label.append(el('span', 'srv-name', name));
    const hasPing = typeof ms === 'number' && ms >= 0;
    if (hasPing) {
      const dot = el('span', 'srv-ping-dot', '●');
      dot.style.color = pingColour(ms);
      const lat = el('span', 'srv-ping');
      lat.append(dot, ' ' + ms + 'ms');
      label.append(' ', lat);
    }
    $('serverPill').title = String(name) + (hasPing ? ' · ' + ms + ' ms' : '');
  }

  /* The client answers with a one-entry list of its own when the service cannot be reached. */
  function isStandInServerList(list) {
    if (list.length === 0) return true;
    if (list.length !== 1) return false;
    const keys = Object.keys(list[0]).sort().join(',');
    return keys === 'city,country,countryCode,host,id,isRecommended' && list[0].id === 'nl-1';
  }
  function scheduleServerRetry() {
    clearTimeout(picks.retryTimer);
    picks.retryTimer = picks.listRead ? null : setTimeout(loadServers, SERVERS_RETRY_MS);
  }
  /* Reads the list and the stored choice and paints the pill. Runs at start-up, again while the
     service has not answered, when the client answers again after it was gone, when a connection
     is made and when the server panel opens. */
  async function loadServers() {
    const load = ++picks.loads;
    let list;
    try {
      const j = await readJSON(await api('/api/servers'));
      list = Array.isArray(j) ? j : (j && Array.isArray(j.servers)) ? j.servers : [];
    } catch (e) {
      if (load === picks.loads) { picks.listRead = false; scheduleServerRetry(); }
      return;
    }
    let st = {};
    try {
      const j = await readJSON(await api('/api/settings'));
      if (j && typeof j === 'object') st = j;
    } catch (e) { st = {}; }
    if (load !== picks.loads) return;   // a later load paints
    picks.servers = list.filter(s => s && typeof s === 'object' && !Array.isArray(s));
    picks.listRead = !isStandInServerList(picks.servers);
    scheduleServerRetry();
    if (panelOpen('serverPanel')) renderServerList();
    let id = txt(st.selectedServerId);
    if (!id) {
      const rec = picks.servers.find(s => s.isRecommended === true) || picks.servers[0];
      id = rec ? txt(rec.id) : '';
    }
    if (!id && !picks.servers.length) return;
    picks.serverId = id;
    if (id === 'auto') {
      picks.serverHost = txt(st.selectedServerHost);
      paintServerPill(T('Авто'), true, '');
      pingServer();
      return;
    }
    const storedHost = txt(st.selectedServerHost);
    const s = picks.servers.find(x => txt(x.id) === id) ||
      (storedHost ? picks.servers.find(x => txt(x.host) === storedHost) : null);
    if (!s && storedHost) {
      // A stored choice the list does not hold (the service's list is not in yet): a connect uses
      // the stored host, so the pill names that host and no other server.
      picks.serverHost = storedHost;
      paintServerPill(storedHost, false, '');
      pingServer();
      return;
    }
    const shown = s || picks.servers[0];
    if (!shown) return;
    picks.serverHost = txt(shown.host);
    paintServerPill(srvName(shown), false, txt(shown.countryCode));
    pingServer();
  }
  clientBackHooks.push(loadServers);
  /* The service answered for a new connection: a list read while it could not is stale. */
  store.subscribe(['page'], ({page}) => { if (page === 'connected' && !picks.listRead) loadServers(); });

  async function pingHost(host) {
    try {
      const j = await readJSON(await api('/api/server-ping?host=' + encodeURIComponent(host)));
      return (j && typeof j.ms === 'number') ? j.ms : -1;
    } catch (e) { return null; }
  }

  async function pingServer() {
    const host = picks.serverHost;
    if (!host) return;
    const ms = await pingHost(host);
    if (ms === null || host !== picks.serverHost) return;   // failed, or the choice moved on meanwhile
    paintServerPill(picks.pill.name, picks.pill.auto, picks.pill.cc, ms >= 0 ? ms : undefined);
  }

  /* The server the automatic choice was sent with, by name, when the list holds it. */
  function autoChoiceName() {
    if (picks.serverId !== 'auto' || !picks.serverHost) return '';
    const s = picks.servers.find(x => txt(x.host) === picks.serverHost);
    return s ? srvName(s) : '';
  }
  /* A server of the Pro tier, for an account whose plan does not include it. */
  function proLocked(s) { return picks.freePlan === true && txt(s && s.tier) === 'pro'; }
  /* The servers the automatic choice may take: all of them, but for a free plan not the Pro ones. */
  function autoCandidates() {
    const open = picks.servers.filter(s => !proLocked(s));
    return open.length ? open : picks.servers;
  }
  /* The client answers with this stand-in when the service cannot be reached: it says nothing
     about the account, so the card must not read it as the free plan. */
  function isStandInSubscription(s) {
    return Object.keys(s).sort().join(',') === 'expiresAt,isActive,tier,trialEndsAt' &&
      s.tier === 'free' && s.isActive === true && s.expiresAt === null && s.trialEndsAt === null;
  }
  /* Reads the plan for the server list's marks; an answer the client made up (the service was not
     reached) or none leaves the plan unknown, and nothing is marked. */
  async function loadPlan() {
    let s = null;
    try { s = await readJSON(await api('/api/subscription')); } catch (e) { s = null; }
    notePlan(s);
  }
  function notePlan(s) {
    if (!isObject(s) || isStandInSubscription(s)) { picks.freePlan = null; return; }
    picks.freePlan = !(txt(s.tier) === 'pro' && s.isActive !== false);
  }
  function bestPing() {
    let best = null;
    for (const s of autoCandidates()) {
      const ms = picks.ping.get(txt(s.host));
      if (typeof ms === 'number' && ms >= 0 && (best === null || ms < best.ms)) best = {s: s, ms: ms};
    }
    return best;
  }

  function serverRow(opts) {
    const row = el('button', 'set-item srv-opt' + (opts.on ? ' on' : '') + (opts.locked ? ' locked' : '') + (opts.dead ? ' dead' : ''));
    row.type = 'button';
    row.setAttribute('data-id', opts.id);
    row.setAttribute('data-host', opts.host);
    const slot = el('span', 'srv-flag-slot');
    if (opts.flag) slot.append(opts.flag);
    else if (opts.glyph === '✦') slot.textContent = opts.glyph;
    else slot.innerHTML = icon('globe', 18);     // a line globe: no emoji font needed
    const text = el('div', 'set-item-text');
    const title = el('div', 'set-item-title');
    if (opts.dot) title.append(el('span', 'srv-dot'), ' ');
    title.append(opts.title);
    title.title = txt(opts.title);
    const desc = el('div', 'set-item-desc', opts.desc);
    desc.title = txt(opts.desc);
    text.append(title, desc);
    const check = el('span', 'proto-check', '✓');
    if (opts.locked) row.append(slot, text, el('span', 'srv-pro', 'PRO'), check);
    else row.append(slot, text, check);
    row.addEventListener('click', () => onSelectServer(opts.id, opts.host, opts.server));
    return row;
  }

  /* The list in order of latency: measured ones first, fastest first; not yet measured ones next;
     those that did not answer last. Ties keep the service's order. */
  function serversByPing() {
    const rank = s => {
      const ms = picks.ping.get(txt(s.host));
      return typeof ms !== 'number' ? [1, 0] : ms < 0 ? [2, 0] : [0, ms];
    };
    return picks.servers.map((s, i) => ({s, i, r: rank(s)}))
      .sort((a, b) => a.r[0] - b.r[0] || a.r[1] - b.r[1] || a.i - b.i).map(x => x.s);
  }
  function renderServerList() {
    const box = $('serverList');
    const card = el('div', 'set-card');
    const connected = connection.state === 'connected';
    const best = bestPing();
    const autoOn = picks.serverId === 'auto';
    const chosen = autoOn ? autoChoiceName() : '';
    const autoMs = autoOn && chosen ? picks.ping.get(picks.serverHost) : undefined;
    card.append(serverRow({
      id: 'auto', host: '', server: null, glyph: '✦', title: T('Авто'),
      dot: autoOn && connected, on: autoOn,
      desc: chosen ? T('Выбран: ') + chosen + (typeof autoMs === 'number' && autoMs >= 0 ? ' · ' + autoMs + ' ms' : '')
        : T('Лучший сервер автоматически') + (best ? ' · ' + best.ms + ' ms' : '')
    }));
    let anyLocked = false;
    for (const s of serversByPing()) {
      const id = txt(s.id), host = txt(s.host), cc = txt(s.countryCode);
      const ms = picks.ping.get(host);
      const locked = proLocked(s);
      anyLocked = anyLocked || locked;
      let desc = txt(s.country);
      if (typeof ms === 'number' && ms >= 0) desc += ' · ' + ms + ' ms';
      else if (ms === -1) desc += ' · ' + T('не отвечает');
      if (txt(s.tier) === 'pro') desc += locked ? ' · ' + T('только Pro') : ' · Pro';
      card.append(serverRow({
        id: id, host: host, server: s, title: txt(s.city) || txt(s.country),
        flag: (cc.length === 2 && flagUrl(cc)) ? flagImg(cc, 'slot-flag') : null, glyph: '🌐',
        dot: picks.serverId === id && connected, on: picks.serverId === id, desc: desc,
        locked: locked, dead: ms === -1
      }));
    }
    // what picking a server of the Pro tier does on a plan without it
    const parts = anyLocked ? [el('div', 'srv-pro-note', T(PRO_SERVER_NOTE)), card] : [card];
    box.replaceChildren(...parts);
  }
  const PRO_SERVER_NOTE = 'Серверы с меткой PRO работают только по подписке Pro. Выбрать такой сервер можно, но без Pro трафик через него не пойдёт. Оформить Pro можно в настройках.';

  async function pingAllServers() {
    const list = picks.servers.slice();
    await Promise.all(list.map(async s => {
      const host = txt(s.host);
      const ms = await pingHost(host);
      picks.ping.set(host, ms === null ? -1 : ms);
    }));
    renderServerList();
  }

  async function onSelectServer(id, host, server) {
    let sendHost = host;
    if (id === 'auto') {
      const best = bestPing();
      const open = autoCandidates();
      const pick = best ? best.s : (open.find(s => s.isRecommended === true) || open[0] || null);
      sendHost = pick ? txt(pick.host) : '';
    }
    try { await postJSON('/api/server', {id: id, host: sendHost}); } catch (e) { /* ignored */ }
    picks.serverId = id;
    picks.serverHost = sendHost;
    if (id === 'auto') paintServerPill(T('Авто'), true, '');
    else paintServerPill(srvName(server), false, txt(server && server.countryCode));
    hidePanel('serverPanel');
    pingServer();
    const reconnect = connection.state === 'connected' || switching();
    if (reconnect) reconnectAfterChoice(!proLocked(server));
    if (proLocked(server)) toast(T('Это сервер Pro: без подписки Pro трафик через него не пойдёт.'), 5000);
  }

  $('serverPill').addEventListener('click', () => {
    renderServerList();
    showPanel('serverPanel');
    // the marks change only when a free plan is found or left
    const planWas = picks.freePlan;
    loadPlan().then(() => {
      if (panelOpen('serverPanel') && (planWas === true) !== (picks.freePlan === true)) renderServerList();
    });
    pingAllServers();
    if (!picks.listRead) loadServers().then(() => { if (panelOpen('serverPanel')) pingAllServers(); });
  });
  $('serverRefresh').addEventListener('click', async () => {
    const b = $('serverRefresh');
    b.style.opacity = '0.4';
    await pingServer();
    if (picks.servers.length) await pingAllServers();
    b.style.opacity = '';
  });

  /* ---- profiles */
  const MASKS_STATIC = [
    {id: 'auto', name: 'Авто', countryCode: ''},
    {id: 'gosuslugi', name: 'Госуслуги', countryCode: 'RU'},
    {id: 'sber', name: 'Сбербанк', countryCode: 'RU'},
    {id: 'nalog', name: 'ФНС России', countryCode: 'RU'},
    {id: 'tinkoff', name: 'Тинькофф', countryCode: 'RU'},
    {id: 'yandex', name: 'Яндекс', countryCode: 'RU'},
    {id: 'vk', name: 'ВКонтакте', countryCode: 'RU'},
    {id: 'okru', name: 'Одноклассники', countryCode: 'RU'},
    {id: 'ozon', name: 'Озон', countryCode: 'RU'},
    {id: 'avito', name: 'Авито', countryCode: 'RU'},
    {id: 'ria', name: 'РИА Новости', countryCode: 'RU'},
    {id: 'cloudflare', name: 'Cloudflare', countryCode: 'US'},
    {id: 'spotify', name: 'Spotify', countryCode: 'SE'},
    {id: 'twitch', name: 'Twitch', countryCode: 'US'},
    {id: 'apple', name: 'Apple', countryCode: 'US'},
    {id: 'microsoft', name: 'Microsoft', countryCode: 'US'},
    {id: 'booking', name: 'Booking.com', countryCode: 'NL'},
    {id: 'sony', name: 'Sony', countryCode: 'JP'}
  ];

  const maskListShown = { list: null, activeId: '' };
  function repaintMaskList() { if (maskListShown.list) renderMaskList(maskListShown.list, maskListShown.activeId); }
  function renderMaskList(list, activeId) {
    maskListShown.list = list;
    maskListShown.activeId = activeId;
    const box = $('maskList');
    box.textContent = '';
    for (const m of list) {
      if (!m || typeof m !== 'object') continue;
      const id = txt(m.id), cc = txt(m.countryCode);
      const name = id === 'auto' ? T('Авто') : clientName('mask', id, txt(m.name));
      const row = el('button', 'mask-opt' + (id === activeId ? ' active' : ''));
      row.type = 'button';
      row.setAttribute('data-id', id);
      const slot = el('span', 'flag-slot');
      if (cc.length === 2) slot.append(flagImg(cc, 'slot-flag')); else slot.textContent = '✦';
      row.append(slot);
      row.append(el('span', 'mask-name', name));
      row.addEventListener('click', () => onSelectMask(id, txt(m.name), cc));
      box.append(row);
    }
  }

  async function onSelectMask(id, name, cc) {
    try { await postJSON('/api/mask', {maskId: id}); } catch (e) { return; }   // no answer: the panel stays
    hidePanel('maskPanel');
    store.set({mask: {id, name, cc}});
    if (connection.state === 'connected' || switching()) reconnectAfterChoice(false);
  }

  $('maskChip').addEventListener('click', async () => {
    renderMaskList(MASKS_STATIC, statusField('maskId') || 'auto');
    showPanel('maskPanel');
    try {
      const j = await readJSON(await api('/api/masks'));
      if (j && Array.isArray(j.masks)) renderMaskList(j.masks, statusField('maskId') || 'auto');
    } catch (e) { /* the built-in list stays */ }
  });


  /* Captions the pickers write themselves, in the language chosen. */
  store.subscribe(['lang'], () => {
    if (picks.pill.auto) paintServerPill(T('Авто'), true, '', picks.pill.ms);
    if (panelOpen('serverPanel')) renderServerList();
    if (panelOpen('maskPanel')) repaintMaskList();
  });

  return { swapText, restoreText, loadServers, isStandInSubscription, notePlan, picks, MASKS_STATIC,
      paintServerPill, renderServerList };
})();
