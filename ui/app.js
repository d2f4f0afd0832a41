"use strict";
// Placeholder start page until the local screens land: shows the version the bridge reports.
if (window.bridge) {
  window.bridge.getVersion().then((v) => {
    document.getElementById("version").textContent = "Kelvora " + v;
  });
}
