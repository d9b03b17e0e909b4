/* ==== IP card ==== */
/* The public address as the client last looked it up ("/api/ip"), with the change line when it
   moved; "IP через VPN" while connected. */
const IpCard = (() => {
  const { $, flagUrl, flagImg, locLabel, readJSON, api, el } = Shared;
  const { T } = Lang;
  const wait = ms => new Promise(r => setTimeout(r, ms));

  const ipCard = {
    refreshing: false,   // a refresh of the IP card started by the user is running
    shown: null,        // the reply the card shows
  };
  function setIpSpin(on) {
    const b = $('ipRefresh');
    b.classList.toggle('spinning', on);
    b.disabled = on;
  }
  function ipPieceText(rec) {
    const place = locLabel(rec);
    return String(rec.ip == null ? '' : rec.ip) + (place ? ' · ' + place : '');
  }
  function ipPiece(rec, cls) {
    // one piece of the change line: flag and text, the text cut with an ellipsis when narrow
    const piece = el('span', 'ipt-piece ' + cls);
    const code = typeof rec.countryCode === 'string' ? rec.countryCode : '';
    if (flagUrl(code)) piece.append(flagImg(code));
    piece.append(el('span', 'ipt-text', ipPieceText(rec)));
    return piece;
  }
  function renderIP(d) {
    if (!d || typeof d !== 'object') d = {};
    ipCard.shown = d;
    const vpn = store.state.page === 'connected';
    $('ipCard').classList.toggle('vpn', vpn);
    $('ipLabel').textContent = T(vpn ? 'IP через VPN' : 'Ваш IP');
    if (!ipCard.refreshing) setIpSpin(!!d.loading);
    const main = $('ipMain');
    const trans = $('ipTransition');
    const c = d.current && typeof d.current === 'object' ? d.current : null;
    if (!c) {
      main.replaceChildren(el('span', 'ip-wait', T(d.loading ? 'Определяется…' : 'Не удалось определить')));
      $('ipIsp').textContent = '';
      hideChangeLine(trans);
      return;
    }
    const code = typeof c.countryCode === 'string' ? c.countryCode : '';
    const parts = [];
    if (flagUrl(code)) parts.push(flagImg(code));
    parts.push(el('span', 'ip-addr', c.ip == null ? '' : String(c.ip)));
    const place = locLabel(c);
    if (place) parts.push(el('span', 'ip-loc', place));
    main.replaceChildren(...parts);
    main.title = (c.ip == null ? '' : String(c.ip)) + (place ? ' · ' + place : '');
    $('ipIsp').textContent = c.isp ? String(c.isp) : '';
    const p = d.previous && typeof d.previous === 'object' ? d.previous : null;
    if (p && p.ip && p.ip !== c.ip) {
      trans.replaceChildren(ipPiece(p, 'ipt-old'), el('span', 'ipt-arrow', '→'), ipPiece(c, 'ipt-new'));
      trans.title = ipPieceText(p) + ' → ' + ipPieceText(c);
      trans.style.visibility = 'visible';
    } else {
      hideChangeLine(trans);
    }
  }
  /* The change line keeps its place when it has nothing to say (see the style sheet). */
  function hideChangeLine(trans) {
    trans.replaceChildren(el('span', 'ipt-text', '\u00a0'));
    trans.removeAttribute('title');
    trans.style.visibility = '';
  }
  async function loadIP() {
    try {
      const r = await api('/api/ip', { cache: 'no-store' });
      renderIP(await readJSON(r));
    } catch { /* keep the card as it is */ }
  }
  function startIpLoop() {
    loadIP();
    setInterval(loadIP, 15000);
  }
  async function refreshIP() {
    if (ipCard.refreshing) return;
    ipCard.refreshing = true;
    setIpSpin(true);
    try { await api('/api/ip', { method: 'POST' }); } catch { /* the reads below still show what there is */ }
    try {
      for (let i = 0; i < 10; i++) {
        await wait(600);
        const d = await readJSON(await api('/api/ip', { cache: 'no-store' }));
        renderIP(d);
        if (!d || !d.loading) break;
      }
    } catch { /* give up quietly */ }
    ipCard.refreshing = false;
    setIpSpin(false);
  }
  $('ipRefresh').addEventListener('click', refreshIP);
  /* The address changes when the connection comes up or goes: the client looks again. */
  store.subscribe(['page'], ({page}, was) => {
    if ((page === 'connected') === (was.page === 'connected')) return;
    api('/api/ip', { method: 'POST' }).catch(() => {});
    setTimeout(loadIP, 400);
    setTimeout(loadIP, 2000);
  });
  /* The card's texts in the language chosen. */
  store.subscribe(['lang'], () => { if (ipCard.shown) renderIP(ipCard.shown); });

  return { ipCard, renderIP, loadIP, startIpLoop };
})();
