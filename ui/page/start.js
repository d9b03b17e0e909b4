/* ==== start-up ==== */
const Start = (() => {
  const { $, access, drawIcons, watchLayers } = Shared;
  const { initLang, captureI18n, applyLang, startOnboarding } = Lang;
  const { watchHomeFit, registerWinClose } = Home;
  const { poll } = StatusPoll;
  const { showPageFault } = ErrorCard;
  const { pollTraffic } = Traffic;
  const { startIpLoop } = IpCard;
  const { startAnimation } = Background;
  const { loadServers } = Pickers;
  const { loadVersionAndUpdates } = Settings;
  const { watchWindowSize } = AppWindow;

  /* Each step runs even when one before it failed; a step's fault, thrown at once or by the
     promise it returns, goes to showPageFault. */
  function startPage() {
    const steps = [
      drawIcons,               // icons in the markup
      startAnimation,          // 1. background canvas
      initLang,                // 2. language word
      () => { $('maskLabelStar').style.display = 'inline'; },   // 3. the profile pill starts as "Авто"
      poll,                    // 4. first status poll
      startIpLoop,             // 5. IP card now and every 15 s
      pollTraffic,             // 6. traffic loop
      loadServers,             // 7. server list
      loadVersionAndUpdates,   // 8. version and update check
      registerWinClose,        // 9. window-close signal
      captureI18n,             // 10. static texts in the chosen language
      applyLang,
      startOnboarding,         // 11. onboarding on first run
      watchLayers,             // focus and tab order follow what is open
      watchHomeFit,            // the home screen fits its window
      watchWindowSize,         // the app window keeps its smallest size
    ];
    if (!access.token) {
      // Opened some other way than from the client: nothing here would be answered.
      steps.splice(1, steps.length - 1, initLang, captureI18n, applyLang, () => $('noToken').classList.add('show'), watchLayers,
        watchWindowSize);
    }
    for (const step of steps) {
      try { Promise.resolve(step()).catch(showPageFault); } catch (e) { showPageFault(e); }
    }
  }

  return { startPage };
})();
Start.startPage();
