// SPDX-License-Identifier: MIT
/* Loaded after a fixture with RTLD_NOW: it binds fixture_marker, so it loads
   only if the fixture put its symbols into the global scope. */
extern int fixture_marker;

int late_binder_read(void) { return fixture_marker; }
