// SPDX-License-Identifier: MIT
/* The plug-in that only its loader's run path leads to. Each copy says which
   directory it came from. */
int searched_plugin_id(void) { return PLUGIN_ID; }
