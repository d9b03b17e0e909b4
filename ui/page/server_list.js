/* ==== the server panel: the list by latency, and the choice ==== */
const ServerList = (() => {
  const { $, flagUrl, flagImg, toast, txt, postJSON, showPanel, hidePanel, panelOpen, el, icon } = Shared;
  const { T } = Lang;
  const { reconnectAfterChoice, reconnectsNow } = Connection;
  const { srvName, loadServers, pingServer, pingAllServers, autoChoiceName, proLocked, autoCandidates,
      bestPing, loadPlan } = Servers;

  const PRO_SERVER_NOTE = 'Серверы с меткой PRO работают только по подписке Pro. Выбрать такой сервер можно, но без Pro трафик через него не пойдёт. Оформить Pro можно в настройках.';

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
  function serversByPing({servers, pings}) {
    const rank = s => {
      const ms = pings.get(txt(s.host));
      return typeof ms !== 'number' ? [1, 0] : ms < 0 ? [2, 0] : [0, ms];
    };
    return servers.map((s, i) => ({s, i, r: rank(s)}))
      .sort((a, b) => a.r[0] - b.r[0] || a.r[1] - b.r[1] || a.i - b.i).map(x => x.s);
  }
  function renderServerList(state = store.state) {
    const {server, pings} = state;
    const card = el('div', 'set-card');
    const connected = state.page === 'connected';
    const best = bestPing();
    const autoOn = server.id === 'auto';
    const chosen = autoOn ? autoChoiceName(state) : '';
    const autoMs = autoOn && chosen ? pings.get(server.host) : undefined;
    card.append(serverRow({
      id: 'auto', host: '', server: null, glyph: '✦', title: T('Авто'),
      dot: autoOn && connected, on: autoOn,
      desc: chosen ? T('Выбран: ') + chosen + (typeof autoMs === 'number' && autoMs >= 0 ? ' · ' + autoMs + ' ms' : '')
        : T('Лучший сервер автоматически') + (best ? ' · ' + best.ms + ' ms' : '')
    }));
    let anyLocked = false;
    for (const s of serversByPing(state)) {
      const id = txt(s.id), host = txt(s.host), cc = txt(s.countryCode);
      const ms = pings.get(host);
      const locked = proLocked(s);
      anyLocked = anyLocked || locked;
      let desc = txt(s.country);
      if (typeof ms === 'number' && ms >= 0) desc += ' · ' + ms + ' ms';
      else if (ms === -1) desc += ' · ' + T('не отвечает');
      if (txt(s.tier) === 'pro') desc += locked ? ' · ' + T('только Pro') : ' · Pro';
      card.append(serverRow({
        id: id, host: host, server: s, title: txt(s.city) || txt(s.country),
        flag: (cc.length === 2 && flagUrl(cc)) ? flagImg(cc, 'slot-flag') : null, glyph: '🌐',
        dot: server.id === id && connected, on: server.id === id, desc: desc,
        locked: locked, dead: ms === -1
      }));
    }
    // what picking a server of the Pro tier does on a plan without it
    const parts = anyLocked ? [el('div', 'srv-pro-note', T(PRO_SERVER_NOTE)), card] : [card];
    $('serverList').replaceChildren(...parts);
  }
  /* The open panel follows the list, the latencies, the plan's marks and the language. */
  store.subscribe(['servers', 'pings', 'plan', 'lang'], state => { if (panelOpen('serverPanel')) renderServerList(state); });

  async function onSelectServer(id, host, server) {
    let sendHost = host;
    if (id === 'auto') {
      const best = bestPing();
      const open = autoCandidates();
      const pick = best ? best.s : (open.find(s => s.isRecommended === true) || open[0] || null);
      sendHost = pick ? txt(pick.host) : '';
    }
    try { await postJSON('/api/server', {id: id, host: sendHost}); } catch (e) { /* ignored */ }
    const pill = id === 'auto' ? {name: 'Авто', auto: true, cc: ''}
      : {name: srvName(server), auto: false, cc: txt(server && server.countryCode)};
    store.set({server: {id, host: sendHost}, pill});
    hidePanel('serverPanel');
    pingServer();
    if (reconnectsNow()) reconnectAfterChoice(!proLocked(server));
    if (proLocked(server)) toast(T('Это сервер Pro: без подписки Pro трафик через него не пойдёт.'), 5000);
  }

  $('serverPill').addEventListener('click', () => {
    renderServerList();
    showPanel('serverPanel');
    loadPlan();
    pingAllServers();
    if (!store.state.serversRead) loadServers().then(() => { if (panelOpen('serverPanel')) pingAllServers(); });
  });
  $('serverRefresh').addEventListener('click', async () => {
    const b = $('serverRefresh');
    b.style.opacity = '0.4';
    await pingServer();
    if (store.state.servers.length) await pingAllServers();
    b.style.opacity = '';
  });

  return { renderServerList };
})();
