"use strict";
(async function () {
  const state = await window.vornatil.invoke("get_state");
  document.getElementById("app").textContent = state.version;
  await window.vornatil.invoke("frontend_ready");
})();
