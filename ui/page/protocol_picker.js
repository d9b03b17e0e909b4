/* ==== the protocol pill and its panel ==== */
const ProtocolPicker = (() => {
  const { $, txt, postJSON, showPanel, hidePanel, icon } = Shared;
  const { T } = Lang;
  const { reconnectAfterChoice, reconnectsNow } = Connection;

  const PROTO = {
    auto: {name: 'Авто', icon: 'sliders'},
    rv: {name: 'Стандартный', icon: 'shield'},
    hq: {name: 'Усиленный', icon: 'shieldBolt'}
  };
  function protoOf(word) { return Object.prototype.hasOwnProperty.call(PROTO, word) ? PROTO[word] : null; }

  function paintProto({proto: word}) {
    const p = protoOf(word);
    $('protoLabel').textContent = T(p ? p.name : 'Авто');
    $('protoIco').innerHTML = icon((p || PROTO.auto).icon, 16);
    document.querySelectorAll('#protoList [data-proto]').forEach(row =>
      row.classList.toggle('on', row.getAttribute('data-proto') === word));
  }
  store.subscribe(['proto', 'lang'], paintProto);

  $('protoChip').addEventListener('click', () => {
    store.set({proto: txt(store.state.status.protocol) || 'auto'});
    showPanel('protoPanel');
  });
  document.querySelectorAll('#protoList [data-proto]').forEach(row => row.addEventListener('click', async () => {
    const word = row.getAttribute('data-proto');
    try { await postJSON('/api/protocol', {protocol: word}); } catch (e) { /* ignored */ }
    store.set({proto: word});
    hidePanel('protoPanel');
    if (reconnectsNow()) reconnectAfterChoice(true);
  }));

  return { PROTO };
})();
