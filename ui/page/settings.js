/* ==== the settings and the account, by the names they share ==== */
const Settings = (() => {
  const { loadSubscription } = AccountCard;
  const { saves } = SettingsForm;
  const { loadVersionAndUpdates, setUpdate } = Updates;

  /* What the settings panel holds: the record its switches were read from or last saved as, and
     the update check's answer. */
  const account = {
    get settingsRecord() { return saves.record; },
    get updateShown() { return store.state.update.shown; },
    get updateAvailable() { return store.state.update.available; },
    set updateAvailable(v) { setUpdate({available: !!v}); },
  };

  return { loadVersionAndUpdates, account, loadSubscription };
})();
