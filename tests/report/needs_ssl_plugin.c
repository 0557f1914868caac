// SPDX-License-Identifier: MIT
/* A plug-in that needs libssl as a needed library, as many do: OpenSSL comes
   in as its dependency, under the plug-in's mode, whatever the interposer. */
const void *TLS_method(void);

const void *plugin_tls_method(void) { return TLS_method(); }
