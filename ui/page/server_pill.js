/* ==== the server pill: the chosen server, and its latency ==== */
const ServerPill = (() => {
  const { $, setFlagImg, el } = Shared;
  const { T } = Lang;
  const { autoChoiceName } = Servers;

  function pingColour(ms) { return ms < 100 ? '#34c759' : ms < 250 ? '#e6b800' : '#ff5c5c'; }

  function render(state) {
    if (!state.pill) return;
    const {auto, cc, ms} = state.pill;
    let name = auto ? T('Авто') : state.pill.name;
    const flag = $('serverFlag');
    if (auto) { flag.removeAttribute('src'); flag.style.display = 'none'; } else setFlagImg(flag, cc);
    const label = $('serverLabel');
    label.textContent = '';
    if (auto) label.append(el('span', 'srv-star', '✦'), ' ');
    // "Авто" names the server it chose when the list holds it
    const chosen = auto ? autoChoiceName(state) : '';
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
  store.subscribe(['pill', 'server', 'servers', 'lang'], render);

  /* What the pill shows: a server's name (ignored for the automatic choice), whether it is the
     automatic choice, its country code and its latency. */
  function paintServerPill(name, isAuto, cc, ms) {
    store.set({pill: {name: isAuto ? 'Авто' : name, auto: !!isAuto, cc: cc || '', ms: ms}});
  }

  return { paintServerPill };
})();
